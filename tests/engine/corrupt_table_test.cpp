// Damaged tables: a table the engine wrote, with every header field changed, each file cut at
// several points, free chains cross-linked, tree pages pointing at themselves or holding more
// items than fit, and damaged journals (the catalogue is in support/corrupt_support.cpp). Every
// operation either succeeds on what is sound or fails with a code; no walk runs away; a table
// opened read-only keeps every byte of its files; a table closed cleanly opens again.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "fuzz/harness.h"
#include "support/core_support.h"
#include "support/corrupt_support.h"

namespace {

using namespace engine;
using corrupt_support::Coded;
using corrupt_support::Damage;
using corrupt_support::FixedDamages;
using corrupt_support::FixedSample;
using corrupt_support::TableImage;
using testing_support::Failed;
using testing_support::Status;
using testing_support::Success;

class CorruptTableTest : public corrupt_support::CorruptTableFixture {
protected:
    static TableImage Damaged(const Damage& damage) { return corrupt_support::Damaged(FixedSample(), damage); }
};

bool KeySound(TableHandle& table, uint16_t key) { return CheckIndex(table, key).Sound; }

// Every record slot the header counts, read straight from the data file (a failed read ends it).
void ReadEveryRecord(TableHandle& table) {
    testing_support::Bytes record(static_cast<size_t>(table.Headers[0].SlotSize));
    ResetStatus();
    for (int32_t r = 1; r <= table.Headers[0].HighestSlot && StatusOk; ++r)
        FileReadAt(table.DataFile, SlotAddress(table, 0, r), record);
    ResetStatus();
}

TEST_F(CorruptTableTest, ReadOnlyOpenChangesNoByte) {
    for (const Damage& damage : FixedDamages()) {
        SCOPED_TRACE(damage.Name);
        corrupt_support::WriteImage(Damaged(damage));
        const auto before = testing_support::SnapshotFolder();
        TableHandle* table = nullptr;
        OpenTable(table, "T", OpenReadOnly);
        ASSERT_TRUE(Coded("OpenTable"));
        if (StatusOk) {
            ASSERT_NE(table, nullptr);
            for (uint16_t k = 1; k <= table->KeyCount; ++k) {
                const bool sound = KeySound(*table, k);
                if (k == damage.SoundKey) {
                    EXPECT_TRUE(sound) << "key " << k;
                }
            }
            ReadEveryRecord(*table);
            EXPECT_GT(DataSlotCount(table), 0);
            DeleteRecord(table, 1);
            EXPECT_EQ(Status(), Failed(CodeReadOnlyTable));
            AddKey(table, 1, 1, "a");
            EXPECT_EQ(Status(), Failed(CodeReadOnlyTable));
            DeleteKey(table, 1, 1, "a");
            EXPECT_EQ(Status(), Failed(CodeReadOnlyTable));
            CloseTable(table);
            EXPECT_EQ(Status(), Success);
        } else {
            EXPECT_EQ(table, nullptr);
        }
        EXPECT_EQ(testing_support::SnapshotFolder(), before) << "a read-only open changed the files";
    }
}

class CorruptTableWriteTest : public CorruptTableTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CorruptTableWriteTest, OperationsSucceedOnWhatIsSoundOrFailWithACode) {
    const bool journal = GetParam();
    const auto record = testing_support::MakeRecord(32, 5);
    for (const Damage& damage : FixedDamages()) {
        SCOPED_TRACE(damage.Name);
        const TableImage image = Damaged(damage);
        corrupt_support::WriteImage(image);
        TableHandle* table = nullptr;
        OpenTable(table, "T", {.UseJournal = journal});
        ASSERT_TRUE(Coded("OpenTable"));
        if (!StatusOk) {
            EXPECT_EQ(table, nullptr);
            if (!image.HasJournal) {
                EXPECT_FALSE(testing_support::FileIsThere("T.DIA")) << "the failed open left its journal";
            }
            continue;
        }
        const int sound = damage.SoundKey <= table->KeyCount ? damage.SoundKey : 0;
        for (uint16_t k = 1; k <= table->KeyCount; ++k) CheckIndex(*table, k);
        if (sound != 0) {
            ASSERT_TRUE(KeySound(*table, static_cast<uint16_t>(sound)));
        }
        auto expectOnSound = [&](int key, const char* operation, int32_t code = 0) {
            ASSERT_TRUE(Coded(operation));
            if (key == sound) {
                EXPECT_EQ(StatusCode, code) << operation;
            }
        };
        AddKey(table, 1, 9001, "x9001");
        expectOnSound(1, "AddKey 1");
        AddKey(table, 2, 9001, "~x");
        expectOnSound(2, "AddKey 2");
        DeleteKey(table, 1, 1, corrupt_support::SampleKey1(0));
        expectOnSound(1, "DeleteKey 1");
        DeleteKey(table, 2, 2, corrupt_support::SampleKey2(1));
        expectOnSound(2, "DeleteKey 2");
        DeleteKey(table, 1, 5, "absent");
        expectOnSound(1, "DeleteKey of an absent key", CodeKeyNotFound);
        int32_t number = 0;
        AddRecord(*table, number, record);
        ASSERT_TRUE(Coded("AddRecord"));
        DeleteRecord(table, 2);
        ASSERT_TRUE(Coded("DeleteRecord of a live record"));
        DeleteRecord(table, 4);
        ASSERT_TRUE(Coded("DeleteRecord of a free slot"));
        for (uint16_t k = 1; k <= table->KeyCount; ++k) CheckIndex(*table, k);
        if (sound != 0) {
            EXPECT_TRUE(KeySound(*table, static_cast<uint16_t>(sound))) << "after the operations";
        }

        // Without the journal an operation abandoned part-way (damage met in the middle of a
        // tree) leaves a table that is never sealed as closed cleanly.
        const bool unsound = table->Unsound;
        CloseTable(table);
        ASSERT_TRUE(Coded("CloseTable"));
        if (!StatusOk) {
            testing_support::AbandonTable(table);
            continue;
        }
        OpenTable(table, "T", OpenWritable);
        if (unsound) {
            EXPECT_FALSE(journal);
            EXPECT_EQ(Status(), Failed(CodeTableNotUsable)) << "an unsound table must be refused";
            continue;
        }
        ASSERT_EQ(Status(), Success) << "a table closed cleanly must open again";
        if (sound != 0) {
            EXPECT_TRUE(KeySound(*table, static_cast<uint16_t>(sound))) << "after a reopen";
        }
        CloseTable(table);
        EXPECT_EQ(Status(), Success);
    }
    EXPECT_EQ(OpenTableCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CorruptTableWriteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Journal" : "Plain"; });

// The fuzzing harness's scenarios (with their models and checks) over every damaged table.
TEST_F(CorruptTableTest, HarnessScenariosHold) {
    const testing_support::Bytes script{7, 0, 1, 2, 3, 4, 0, 1, 1, 0, 2, 5, 3, 9, 1, 0, 4, 1, 2, 0, 3, 2, 2, 1};
    for (const Damage& damage : FixedDamages()) {
        SCOPED_TRACE(damage.Name);
        const TableImage image = Damaged(damage);
        fuzz_harness::TableInput input;
        input.Data = image.Data;
        input.Index = image.Index;
        input.Journal = image.Journal;
        input.HasIndex = image.HasIndex;
        input.HasJournal = image.HasJournal;
        input.Script = script;
        for (uint8_t options : {uint8_t{0}, uint8_t{0x04}}) {
            input.Options = options;
            const auto bytes = fuzz_harness::JoinInput(input);
            EXPECT_EQ(fuzz_harness::RunScenario(fuzz_harness::Scenario::OpenAndCheck, bytes), "");
            EXPECT_EQ(fuzz_harness::RunScenario(fuzz_harness::Scenario::JournalOperations, bytes), "");
        }
    }
}

// Each damage exit names what it found beside the code: a report of "10190" alone cannot tell
// which of the many checks refused the file. One damage per exit, met by one operation on the
// freshly opened table.
enum class Step { Open, AddKey1, DeleteKey1, AddRecord, DeleteRecord2, DeleteRecord4 };

struct DamageExit {
    const char* Damage;  // a name from the catalogue, or one of the extra damages below
    Step At;
    int32_t Code;
    const char* Reason;
};

const Damage* FindDamage(const std::string& name) {
    // A free count equal to HighestSlot opens (every slot could be free) but leaves no live
    // record to delete.
    static const Damage freeCountAtHighest{
        "DataFreeCountAtHighestSlot", [](TableImage& t) { PutI32(t.Data, 4, GetI32(t.Data, 8)); }, 1};
    if (name == freeCountAtHighest.Name) return &freeCountAtHighest;
    for (const Damage& damage : FixedDamages())
        if (damage.Name == name) return &damage;
    return nullptr;
}

// Opens the table and, unless the step is the open itself, takes that one operation. False when
// the open failed before the operation could run.
bool RunStep(TableHandle*& table, Step step) {
    OpenTable(table, "T", 0, 0, 0, 0);
    if (step == Step::Open) return true;
    if (!StatusOk) return false;
    const auto record = testing_support::MakeRecord(32, 5);
    int32_t number = 0;
    switch (step) {
        case Step::AddKey1: AddKey(table, 1, 9001, "x9001"); break;
        case Step::DeleteKey1: DeleteKey(table, 1, 1, corrupt_support::SampleKey1(0)); break;
        case Step::AddRecord: AddRecord(*table, number, record); break;
        case Step::DeleteRecord2: DeleteRecord(table, 2); break;
        case Step::DeleteRecord4: DeleteRecord(table, 4); break;
        case Step::Open: break;
    }
    return true;
}

TEST_F(CorruptTableTest, DamageExitsNameWhatTheyFound) {
    const DamageExit exits[] = {
        // Open: the data header, the key headers, the files against their headers.
        {"DataSlotSize_0", Step::Open, CodeDamagedTable, "data header record length below the header's own"},
        {"DataHighestSlot_minus1", Step::Open, CodeDamagedTable, "data header slot count below zero"},
        {"DataHighestSlot_max", Step::Open, CodeDamagedTable, "data header slots reach 2^31 bytes"},
        {"DataFreeCount_minus1", Step::Open, CodeDamagedTable, "data header free count outside 0..slot count"},
        {"DataFreeHead_0", Step::Open, CodeDamagedTable, "data header free chain head outside the file's slots"},
        {"Key1HighestSlot_minus1", Step::Open, CodeDamagedTable, "key header page count below zero"},
        {"Key1FreeCount_minus1", Step::Open, CodeDamagedTable, "key header free count outside 0..page count"},
        {"Key1FreeHead_0", Step::Open, CodeDamagedTable, "key header free chain head outside the key's pages"},
        {"Key1RootPage_minus1", Step::Open, CodeDamagedTable, "key header root page outside the key's pages"},
        {"Key1EntryCount_minus1", Step::Open, CodeDamagedTable, "key header entry count below zero"},
        {"Key1HighestSlot_max", Step::Open, CodeDamagedTable, "index rows reach 2^31 bytes"},
        {"DataCutAt_6416", Step::Open, CodeDamagedTable, "data file holds fewer slots than its header counts"},
        // Key operations: the header's counts, then the pages met on the way down.
        {"Key1EntryCount_max", Step::AddKey1, CodeDamagedTable, "key header entry count cannot take one more"},
        {"Key1ItemsPerPage_31", Step::AddKey1, CodeDamagedTable, "key header gives too few items per page for a tree"},
        {"Key1RootItemCount_63", Step::AddKey1, CodeDamagedTable, "page read from the index holds more items than fit"},
        {"Key1RootItemCount_0", Step::AddKey1, CodeDamagedTable,
         "page holds fewer items than its place in the tree needs"},
        {"Key1LeafItemCount_63", Step::DeleteKey1, CodeDamagedTable,
         "page read from the index holds more items than fit"},
        {"Key1ItemKeyLength_200", Step::DeleteKey1, CodeDamagedTable, "key longer than its key length"},
        {"Key1LeafPointsBackToTheRoot", Step::DeleteKey1, CodeDamagedTable,
         "key tree page met twice on one path (a cycle)"},
        // Records: the free chain and the free count.
        {"DataChainBeyond", Step::AddRecord, CodeBadFreeChain, "free chain link out of range"},
        {"DataFreeCount_0", Step::AddRecord, CodeBadFreeChain,
         "free chain head out of range, or a head while the free count is zero"},
        {"DataFreeCountAtHighestSlot", Step::DeleteRecord2, CodeDamagedTable, "data free count reaches the slot count"},
        {"DataChainCycle", Step::DeleteRecord4, CodeRecordAlreadyFree, "record to delete is already on the free chain"},
    };
    for (const DamageExit& exit : exits) {
        SCOPED_TRACE(exit.Damage);
        const Damage* damage = FindDamage(exit.Damage);
        ASSERT_NE(damage, nullptr) << "no such damage in the catalogue";
        corrupt_support::WriteImage(Damaged(*damage));
        TableHandle* table = nullptr;
        ASSERT_TRUE(RunStep(table, exit.At)) << "the open failed with " << StatusCode;
        EXPECT_EQ(Status(), Failed(exit.Code));
        ASSERT_NE(DamageReason, nullptr);
        EXPECT_STREQ(DamageReason, exit.Reason);
        if (table != nullptr) {
            CloseTable(table);
            if (!StatusOk) testing_support::AbandonTable(table);
        }
        // The next operation starts with a clean status: no reason is left over.
        ResetStatus();
        EXPECT_EQ(DamageReason, nullptr);
    }
    EXPECT_EQ(OpenTableCount(), 0u);
}

// With the journal, damage met part-way is rolled back and reported with the rollback code;
// the reason stays beside it.
TEST_F(CorruptTableTest, RolledBackDamageKeepsItsReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"Key1LeafItemCount_63", "page read from the index holds more items than fit"},
        {"Key1ItemKeyLength_200", "key longer than its key length"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        corrupt_support::WriteImage(Damaged(*FindDamage(name)));
        TableHandle* table = nullptr;
        OpenTable(table, "T", 0, 0, 1, 0);
        ASSERT_EQ(Status(), Success);
        DeleteKey(table, 1, 1, corrupt_support::SampleKey1(0));
        EXPECT_EQ(Status(), Failed(CodeDeleteKeyRolledBack));
        ASSERT_NE(DamageReason, nullptr);
        EXPECT_STREQ(DamageReason, reason);
        CloseTable(table);
        if (!StatusOk) testing_support::AbandonTable(table);
    }
    EXPECT_EQ(OpenTableCount(), 0u);
}

}  // namespace
