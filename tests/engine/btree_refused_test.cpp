// Refused AddKey and DeleteKey calls change no byte of the table's files, with and without the
// journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;
using testing_support::ReadFileBytes;

// Builds a table with a unique and a duplicate-allowing key, closes it and keeps the bytes of its
// two files. It then reopens the table, runs a list of calls that must each fail with a given
// code, closes again and compares the bytes. The bool parameter selects journal mode for the
// reopening only.
class BtreeRefusedTest : public BtreeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BtreeRefusedTest, RefusalsChangeNoByte) {
    const bool journal = GetParam();
    StartEngine(8);
    CreateKeyTable("R", {{10, false}, {10, true}});
    TableHandle* table = OpenKeyTable("R");
    ASSERT_NE(table, nullptr);
    for (int n = 1; n <= 300; ++n) {
        AddKey(table, 1, n, NumKey(n));
        // Record n gets key n % 40, so 300 entries share 40 keys: 1 to 20 occur eight times, the
        // others seven.
        AddKey(table, 2, n, NumKey(n % 40));
    }
    ASSERT_EQ(table->Headers[1].EntryCount, 300);
    ASSERT_EQ(table->Headers[2].EntryCount, 300);
    CloseTable(table);
    ASSERT_TRUE(StatusOk);
    const auto index = ReadFileBytes("R.IX");
    const auto data = ReadFileBytes("R.RWZ");
    // Two empty reads would compare equal at the end and prove nothing.
    ASSERT_FALSE(index.empty());

    table = OpenKeyTable("R", journal);
    ASSERT_NE(table, nullptr);
    struct Refusal {
        bool add;
        uint16_t key;
        int32_t record;
        std::string text;
        int32_t code;
    };
    // Under key 2 the text for 7 belongs to records 7, 47, 87 and so on; record 48 was stored
    // under 8, so deleting it with 7 finds nothing.
    const std::vector<Refusal> refusals = {
        {true, 1, 999, NumKey(7), CodeKeyExists},     // same key, any record
        {true, 1, 7, NumKey(300), CodeKeyExists},
        {true, 2, 47, NumKey(7), CodeKeyExists},      // same key and record
        {true, 1, 1, std::string(11, 'k'), CodeKeyTooLong},
        {true, 3, 1, NumKey(1), CodeBadKeyNumber},
        {false, 1, 1, NumKey(301), CodeKeyNotFound},
        {false, 1, 1, "", CodeKeyNotFound},
        {false, 2, 48, NumKey(7), CodeKeyNotFound},  // key present, record not
        {false, 2, 7, std::string(11, 'k'), CodeKeyNotFound},
        {false, 0, 1, NumKey(1), CodeBadKeyNumber},
    };
    for (const Refusal& r : refusals) {
        if (r.add)
            AddKey(table, r.key, r.record, r.text);
        else
            DeleteKey(table, r.key, r.record, r.text);
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, r.code) << (r.add ? "AddKey " : "DeleteKey ") << r.key << " " << r.text;
    }
    EXPECT_EQ(table->Headers[1].EntryCount, 300);
    EXPECT_EQ(table->Headers[2].EntryCount, 300);
    CloseTable(table);
    ASSERT_TRUE(StatusOk);
    // Compared only after the close, so that a change written as late as the close would still
    // show.
    EXPECT_TRUE(ReadFileBytes("R.IX") == index);
    EXPECT_TRUE(ReadFileBytes("R.RWZ") == data);
}

INSTANTIATE_TEST_SUITE_P(Modes, BtreeRefusedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Journal" : "Plain"; });

}  // namespace
