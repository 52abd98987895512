// ReindexTable over variable-length records stored as chains of slots.
#include "reindex_fixture.h"

namespace reindex_tests {
namespace {

using reindex_support::ChainSlots;
using reindex_support::CheckAllIndexes;
using reindex_support::CrossCheckIndexes;
using reindex_support::ReadIndexEntries;
using testing_support::FileIsThere;
using testing_support::I32At;
using testing_support::ReadFileBytes;

// Builds tables of 64-byte slots in which a record may spread over several slots, runs
// ReindexTable on them and compares indexes, report and data file with what was put in. AddChain
// splits a record, appends its slots and remembers the first one; SlotsOf later recomputes which
// slots it took, so a test can say exactly which may change. VariableRecord and VariableKey must
// agree on the offsets of the two key texts. The last test makes an allocation fail while the
// record buffer grows and checks both the retry and the lasting failure.
constexpr int32_t SlotLength = 64;

// Variable record: deletion word 0, short string `code` at 4 (key 2), short string `name` at
// 14 (key 1), filler after the name up to `length`.
Bytes VariableRecord(std::string_view code, std::string_view name, size_t length, uint32_t seed) {
    // Starts from zeros, so the deletion word marks a live record. The length must be at least 15
    // plus the name's size, and the code has nine bytes before it would run into the name at 14.
    Bytes r(length, 0);
    r[4] = static_cast<uint8_t>(code.size());
    std::copy(code.begin(), code.end(), r.begin() + 5);
    r[14] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 15);
    // The filler depends on seed and position, so slots joined in the wrong order or taken from
    // another record show up. With seed 2, byte 19 is 2 * 37 + 19 = 93.
    for (size_t i = 15 + name.size(); i < length; ++i) r[i] = static_cast<uint8_t>(seed * 37u + i);
    return r;
}

// Reads the length byte at the key's offset and the text behind it. At most 100 characters are
// taken, whatever the length byte says.
void VariableKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    size_t at = keyNumber == 1 ? 14 : 4;
    key.Assign(std::string_view(reinterpret_cast<const char*>(record + at + 1), std::min<size_t>(record[at], 100)));
}

engine::KeyDefinitions VariableKeys() {
    engine::KeyDefinitions keys{};
    // Key 1 accepts repeated texts, so forty records called "name" can be indexed. Key 2 does not,
    // which is why the second B2 is refused.
    keys[0] = {20, 1};
    keys[1] = {8, 0};
    return keys;
}

struct VariableTable {
    DataFileSpec Spec;
    std::map<std::string, int32_t> FirstSlot;  // by record name
    std::map<std::string, Bytes> Record;
    // Works from the first slot and the record length alone. This holds because AddChain places
    // the slots of a record one after another; the name must have been added before, or `at`
    // throws.
    std::vector<int32_t> SlotsOf(const std::string& name) const {
        std::vector<int32_t> slots;
        int32_t first = FirstSlot.at(name);
        size_t length = Record.at(name).size();
        // The first slot takes 58 bytes and each further one 57, rounded up. 58 bytes need one
        // slot, 59 need 1 + (1 + 56) / 57 = 2, and 300 need 1 + (242 + 56) / 57 = 6.
        size_t count = length <= SlotLength - 6 ? 1 : 1 + (length - (SlotLength - 6) + SlotLength - 8) / (SlotLength - 7);
        for (size_t i = 0; i < count; ++i) slots.push_back(first + static_cast<int32_t>(i));
        return slots;
    }
};

// Appends `record` as a chain and remembers where it starts.
void AddChain(VariableTable& t, const std::string& name, const Bytes& record) {
    // Slot 0 is the header, so the n-th entry of Records is slot n. The number has to be taken
    // before the slots are appended, as the links inside the chain are built from it.
    auto first = static_cast<int32_t>(t.Spec.Records.size()) + 1;
    for (Bytes& slot : ChainSlots(SlotLength, {record}, first)) t.Spec.Records.push_back(std::move(slot));
    t.FirstSlot[name] = first;
    t.Record[name] = record;
}

Bytes BrokenSlot(int32_t count, int32_t next) {
    Bytes slot(SlotLength, 0x33);
    // A zero deletion word makes the slot look live, so the run has to detect the broken chain by
    // following it.
    std::fill_n(slot.begin(), 4, 0);
    // The last six bytes of a slot are a two-byte count and a four-byte link, lowest byte first.
    // Only the low count byte is set, so count must stay below 256.
    slot[SlotLength - 6] = static_cast<uint8_t>(count);
    slot[SlotLength - 5] = 0;
    for (int i = 0; i < 4; ++i) slot[SlotLength - 4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(next) >> (8 * i));
    return slot;
}

// The order fixes the slot numbers: alpha 1, beta 2 to 4, gamma 5, the broken slots 6 and 7, delta
// 8 and 9, again 10 to 15, epsilon 16 to 33, zeta 34 and 35, eta 36. The tests rely on beta
// preceding again, and on delta being the record read just before it.
VariableTable BuildVariableTable() {
    VariableTable t;
    t.Spec.RecordLength = SlotLength;
    t.Spec.KeyCount = 2;
    AddChain(t, "alpha", VariableRecord("A1", "alpha", 40, 1));
    AddChain(t, "beta", VariableRecord("B2", "beta", 150, 2));         // three slots: grows the buffer
    AddChain(t, "gamma", VariableRecord("C3", "gamma", 58, 3));        // fills one slot exactly
    t.Spec.Records.push_back(BrokenSlot(58, 9999));                      // chain runs past the file
    t.Spec.Records.push_back(BrokenSlot(0, 0));                          // a chain holding nothing
    AddChain(t, "delta", VariableRecord("D4", "delta", 59, 4));        // one byte in its second slot
    AddChain(t, "again", VariableRecord("B2", "beta again", 300, 5));  // repeats beta's key 2
    AddChain(t, "epsilon", VariableRecord("E5", "epsilon", 1000, 6));  // grows the buffer again
    AddChain(t, "zeta", VariableRecord("F6", "zeta", 100, 7));
    AddChain(t, "eta", VariableRecord("G7", "eta", 45, 8));
    t.Spec.Deleted = t.SlotsOf("zeta");  // a deleted record: every slot on the free chain
    return t;
}

TEST_F(ReindexTest, VariableRecordsAreIndexedAndARefusedChainDeleted) {
    VariableTable t = BuildVariableTable();
    reindex_support::WriteDataFile("usda6.RWZ", t.Spec);
    std::vector<uint16_t> lengths;
    ReindexArgs args;
    args.Variable = true;
    args.Keys = VariableKeys();
    args.Builder = VariableKey;
    args.Hook = [&](uint8_t*, int32_t length, bool, int32_t) { lengths.push_back(static_cast<uint16_t>(length)); };
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);

    // The dump is one slot long: the first 64 bytes of the assembled record.
    const Bytes& again = t.Record["again"];
    Bytes dump(again.begin(), again.begin() + SlotLength);
    // The report refers to the record by the first slot of its chain, 10 here.
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("B2", 2, t.FirstSlot["again"], &dump));

    // Seven readable records, passed to the hook once for each of the two keys. The deleted zeta
    // and the two broken slots are absent, while the refused record shows up in both passes.
    std::vector<uint16_t> expected = {40, 150, 58, 59, 300, 1000, 45, 40, 150, 58, 59, 300, 1000, 45};
    EXPECT_EQ(lengths, expected) << "the hook gets each record's assembled length";

    std::vector<int32_t> chain = t.SlotsOf("again");
    ASSERT_EQ(chain.size(), 6u);
    Bytes data = ReadFileBytes("usda6.RWZ");
    // A nonzero deletion word marks a slot as free. The whole chain has to be freed, since slots
    // left behind would belong to no record.
    for (int32_t slot : chain) EXPECT_NE(I32At(Slot(data, SlotLength, slot), 0), 0) << "slot " << slot << " freed";
    // Offset 4 counts the free slots: two from zeta and six from the refused record make 8. The
    // broken slots are not added.
    EXPECT_EQ(I32At(data, 4), static_cast<int32_t>(t.Spec.Deleted.size() + chain.size()));
    // The freed slots are left out of the comparison because freeing rewrites them.
    ExpectRecordsIntact(t.Spec, "usda6.RWZ", {chain.begin(), chain.end()});

    EXPECT_EQ(CheckAllIndexes("usda6"), "");
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, VariableKey, true), "");
    // The text "beta again" is unique under key 1, yet its entry must not be there: a record
    // refused by one key may not remain in the other.
    auto key1 = ReadIndexEntries("usda6.IX", 2, 1).Entries;
    EXPECT_EQ(key1.size(), 6u) << "alpha, beta, gamma, delta, epsilon, eta";
}

TEST_F(ReindexTest, VariableRecordsWithoutRefusals) {
    VariableTable t;
    t.Spec.RecordLength = SlotLength;
    // Lengths run from 30 to 1473 bytes in steps of 37, so the chain ends fall at many different
    // places within a slot. The codes K0 to K39 are distinct, so key 2 refuses nothing.
    for (int i = 0; i < 40; ++i)
        AddChain(t, "r" + std::to_string(i), VariableRecord("K" + std::to_string(i), "name", 30 + 37 * i, i));
    reindex_support::WriteDataFile("usda6.RWZ", t.Spec);
    ReindexArgs args;
    args.Variable = true;
    args.Keys = VariableKeys();
    args.Builder = VariableKey;
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    ExpectRecordsIntact(t.Spec, "usda6.RWZ");
    EXPECT_EQ(CheckAllIndexes("usda6"), "");
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, VariableKey, true), "");
    EXPECT_EQ(ReadIndexEntries("usda6.IX", 2, 2).Entries.size(), 40u);
}

class VariableBufferGrowth : public ReindexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VariableBufferGrowth, RetriesAfterTheReadAheadBufferGaveMemoryBack) {
    // The allocation that grows the record buffer for the 300-byte record fails: once (the
    // retry after ShrinkBufferedIo succeeds) or for good (10411 once nothing is left to give).
    const bool forGood = GetParam();
    VariableTable t = BuildVariableTable();
    reindex_support::WriteDataFile("usda6.RWZ", t.Spec);
    ReindexArgs args;
    args.Variable = true;
    args.Keys = VariableKeys();
    args.Builder = VariableKey;
    bool armed = false;
    args.Hook = [&](uint8_t*, int32_t length, bool, int32_t) {
        // A length of 59 comes by again in the pass for the other key; the flag keeps the fault
        // from being armed a second time.
        if (length == 59 && !armed) {  // "delta": the next allocation is the growth for "again"
            armed = true;
            engine::ArmAllocFault(1, forGood);
        }
    };
    RunResult run = RunReindex(args);
    // The state is read before disarming, and disarming comes before the first assertion, which
    // could leave the test and carry the fault into later ones.
    bool fired = engine::AllocFaultFired();
    engine::DisarmAllocFault();
    ASSERT_TRUE(fired);
    if (!forGood) {
        ASSERT_TRUE(run.Ok) << run.Code;
        EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, VariableKey, true), "");
        return;
    }
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeNoMemoryRecordBuffers);
    // Even the record with the repeated key must still be there: the run stopped while making room
    // for it, before it could be refused and freed.
    ExpectRecordsIntact(t.Spec, "usda6.RWZ");
    ExpectRefusedUntilReindexed();
    args.Hook = [](uint8_t*, int32_t, bool, int32_t) {};
    // Memory is available again, so the same arguments must now lead to a complete table.
    ASSERT_TRUE(RunReindex(args).Ok);
    EXPECT_EQ(CheckAllIndexes("usda6"), "");
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, VariableKey, true), "");
}

INSTANTIATE_TEST_SUITE_P(Once, VariableBufferGrowth, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(ForGood, VariableBufferGrowth, ::testing::Values(true));

}  // namespace
}  // namespace reindex_tests
