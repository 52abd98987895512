// Fixture of the restructure tests: an old "usda6" table (447-byte records with deleted slots,
// an old index file and an empty journal beside it) and the utility's 447 -> 550 conversion.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "engine/status.h"
#include "maintenance/buffered_io.h"
#include "maintenance/restructure.h"
#include "support/maintenance_support.h"

namespace restructure_testing {

using namespace engine;
using namespace testing_support;

inline constexpr int32_t OldLength = 447;
inline constexpr int32_t NewLength = 550;

class RestructureTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(InitEngine(0, 16), 16);
    }

    // usda6.RWZ with `slots` slots, every 7th from 3 deleted plus a few more; usda6.IX and an
    // empty usda6.DIA beside it when asked. Returns the whole folder.
    FolderImage MakeUsda(int32_t slots, bool withIndexAndJournal = true, int32_t trailing = 0) {
        OldTable table;
        table.Slots = slots;
        table.Deleted = EveryNth(slots, 7, 3);
        for (int32_t s : {1, slots / 2, slots}) {
            const bool taken = std::find(table.Deleted.begin(), table.Deleted.end(), s) != table.Deleted.end();
            if (s >= 1 && s <= slots && !taken) table.Deleted.push_back(s);
        }
        table.KeyCount = 2;
        table.Seed = 17;
        table.TrailingBytes = trailing;
        oldData_ = WriteOldTable(table);
        if (withIndexAndJournal) {
            WriteFileBytes("usda6.IX", Bytes(3000, 0x49));
            WriteFileBytes("usda6.DIA", Bytes(1, 0));
        }
        return SnapshotFolder();
    }

    static RecordConverter UsdaConverter() { return GrowAndDropDeletedConverter(OldLength, NewLength); }

    void RunUsda(std::string_view name = "usda6", const RecordConverter& converter = UsdaConverter(),
                 const RecordHook& hook = EmptyRecordHook) {
        RestructureTable(name, NewLength, OldLength, false, 0, converter, hook, 0);
    }

    // An undisturbed run that leaves the converted table alone in the folder.
    ::testing::AssertionResult RerunConverts() {
        RunUsda();
        if (!StatusOk) return ::testing::AssertionFailure() << "the run failed with " << StatusCode;
        return SameFolder({{"usda6.RWZ", ExpectedUsda()}}, SnapshotFolder());
    }

    Bytes ExpectedUsda() const {
        return ExpectedFixedConversion(oldData_, OldLength, NewLength, GrowAndDropDeleted(NewLength));
    }

    Bytes oldData_;
};

}  // namespace restructure_testing
