// The format's shared rules: slot addresses in 64 bits and the one judgement of a data file's
// length against its header.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/format.h"
#include "engine/record_store.h"

namespace {

using namespace engine;

TEST(FormatTest, SlotOffsetIsTakenIn64Bits) {
    EXPECT_EQ(SlotOffset(0, 550), 0);
    EXPECT_EQ(SlotOffset(3, 447), 1341);
    // A damaged header's product passes 2^31 and 2^32 without wrapping.
    EXPECT_EQ(SlotOffset(INT32_MAX, 550), int64_t{INT32_MAX} * 550);
    EXPECT_GT(SlotOffset(int64_t{INT32_MAX} + 1, 65535), FileAddressLimit);
    static_assert(SlotWordOffset + SlotWordSize <= DataHeaderSize);
}

TEST(FormatTest, ClassifyDataFileComparesTheSizeWithTheCountedSlots) {
    struct Case {
        int32_t HighestSlot, SlotSize;
        int64_t Size;
        DataFileLength Length;
        bool WholeSlots;
    };
    const Case cases[] = {
        {0, 550, 550, DataFileLength::Exact, true},      // header slot only
        {2, 550, 1650, DataFileLength::Exact, true},
        {2, 550, 1649, DataFileLength::Short, false},    // the last slot cut
        {2, 550, 1100, DataFileLength::Short, true},     // a whole slot missing
        {2, 550, 1651, DataFileLength::Longer, false},   // a part slot behind
        {2, 550, 2200, DataFileLength::Longer, true},    // a rolled-back append
        {0, 550, 0, DataFileLength::Short, true},        // empty file
        {-1, 550, 0, DataFileLength::Exact, true},       // no header slot counted: callers check
        {INT32_MAX, 65535, 1000, DataFileLength::Short, false},  // no wrap to a small count
        {5, 0, 10, DataFileLength::Longer, false},       // no slot size: never whole slots
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.HighestSlot << " slots of " << c.SlotSize << ", " << c.Size << " bytes");
        const DataFileFit fit = ClassifyDataFile(c.HighestSlot, c.SlotSize, c.Size);
        EXPECT_EQ(fit.Length, c.Length);
        EXPECT_EQ(fit.WholeSlots, c.WholeSlots);
        EXPECT_EQ(fit.CountedSize, (int64_t{c.HighestSlot} + 1) * c.SlotSize);
        EXPECT_EQ(fit.IsExact(), c.Length == DataFileLength::Exact);
        EXPECT_EQ(fit.HoldsCountedSlots(), c.Length != DataFileLength::Short);
        HeaderFields header;
        header.HighestSlot = c.HighestSlot;
        header.SlotSize = c.SlotSize;
        EXPECT_EQ(ClassifyDataFile(header, c.Size).Length, c.Length);
    }
}

}  // namespace
