// The free-chain check and repair of a data file: which chains count as exact, what a repair
// writes (only deletion words of deleted slots and the header's chain fields), and the files
// whose header does not describe them, which are left alone.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/le.h"
#include "engine/status.h"
#include "maintenance/chain_repair.h"
#include "support/test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

constexpr int32_t SlotSize = 24;
constexpr const char* DataName = "t.DAT";

// A data file of SlotSize-byte slots: slot k (k >= 1) starts with words[k - 1] and is filled
// with the byte k after it; the header's chain fields as given, HighestSlot the slot count.
Bytes DataFile(const std::vector<int32_t>& words, int32_t freeHead, int32_t freeCount) {
    const int32_t slots = static_cast<int32_t>(words.size());
    Bytes file(static_cast<size_t>((slots + 1) * SlotSize), 0);
    engine::PutI32(file, 0, freeHead);
    engine::PutI32(file, 4, freeCount);
    engine::PutI32(file, 8, slots);
    engine::PutI32(file, 12, SlotSize);
    for (int32_t slot = 1; slot <= slots; ++slot) {
        const size_t at = static_cast<size_t>(slot * SlotSize);
        std::fill(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  file.begin() + static_cast<std::ptrdiff_t>(at + SlotSize), static_cast<uint8_t>(slot));
        engine::PutI32(file, at, words[static_cast<size_t>(slot - 1)]);
    }
    return file;
}

// The chain the engine's deletions in record order leave over the same deleted slots: each
// deleted slot links to the deleted slot before it (the first to -1), the head is the last.
Bytes ChainedDataFile(const std::vector<int32_t>& words) {
    std::vector<int32_t> linked(words.size(), 0);
    int32_t previous = -1;
    int32_t count = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] == 0) continue;
        linked[k] = previous;
        previous = static_cast<int32_t>(k + 1);
        ++count;
    }
    return DataFile(linked, previous, count);
}

struct ChainCase {
    const char* Name;
    std::vector<int32_t> Words;  // deletion word of slots 1.., 0 for a live record
    int32_t FreeHead;
    int32_t FreeCount;
    bool Exact;
};

const ChainCase ChainCases[] = {
    {"NoDeletedSlots", {0, 0, 0}, -1, 0, true},
    {"ChainFromTheLastDown", {0, -1, 0, 2, 0}, 4, 2, true},
    {"ChainInAnotherOrder", {0, 4, 0, -1, 0}, 2, 2, true},
    {"DeletedSlotOffTheChain", {0, -1, 0, -1, 0}, 2, 1, false},
    {"CountTooHigh", {0, -1, 0, 2, 0}, 4, 3, false},
    {"CountWithoutDeletedSlots", {0, 0, 0}, -1, 1, false},
    {"ChainLoops", {0, 4, 0, 2, 0}, 4, 2, false},
    {"LiveRecordOnTheChain", {0, -1, 0, 0, 0}, 4, 1, false},
    {"HeadPastTheEnd", {0, -1, 0}, 9, 1, false},
};

class FreeChain : public testing_support::TempDirTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(FreeChain, IsExactOnlyWhenItHoldsEveryDeletedSlotAndIsRebuiltOtherwise) {
    const ChainCase& c = GetParam();
    const Bytes before = DataFile(c.Words, c.FreeHead, c.FreeCount);
    WriteFileBytes(DataName, before);
    EXPECT_EQ(engine::FreeChainIsExact(DataName), c.Exact);
    EXPECT_EQ(ReadFileBytes(DataName), before);

    engine::RepairFreeChain(DataName);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    // An exact chain keeps its order; any other is rebuilt in the engine's order.
    EXPECT_EQ(ReadFileBytes(DataName), c.Exact ? before : ChainedDataFile(c.Words));
    EXPECT_TRUE(engine::FreeChainIsExact(DataName));
}

INSTANTIATE_TEST_SUITE_P(Chains, FreeChain, ::testing::ValuesIn(ChainCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct Misfit {
    const char* Name;
    void (*Change)(Bytes&);
};

const Misfit Misfits[] = {
    {"ByteBeyondTheLastSlot", [](Bytes& f) { f.push_back(0); }},
    {"LastSlotCutShort", [](Bytes& f) { f.pop_back(); }},
    {"HighestSlotTooHigh", [](Bytes& f) { engine::PutI32(f, 8, 4); }},
    {"HighestSlotNegative", [](Bytes& f) { engine::PutI32(f, 8, -1); }},
    // Seven 3-byte slots make the 21 bytes, but no slot can hold the data header.
    {"SlotSmallerThanTheHeader", [](Bytes& f) {
         f.resize(21);
         engine::PutI32(f, 8, 6);
         engine::PutI32(f, 12, 3);
     }},
    {"ShorterThanTheHeader", [](Bytes& f) { f.resize(20); }},
};

class HeaderMisfit : public testing_support::TempDirTest, public ::testing::WithParamInterface<Misfit> {};

TEST_P(HeaderMisfit, IsNotExactAndIsNotRepaired) {
    Bytes file = DataFile({0, -1, 0}, 2, 2);  // a chain to repair, were the header trusted
    GetParam().Change(file);
    WriteFileBytes(DataName, file);
    EXPECT_FALSE(engine::FreeChainIsExact(DataName));
    engine::RepairFreeChain(DataName);
    EXPECT_EQ(engine::StatusCode, engine::CodeDataFileInconsistent);
    EXPECT_EQ(ReadFileBytes(DataName), file);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderMisfit, ::testing::ValuesIn(Misfits),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
