// Helpers for the batch maintenance tests: data files built byte by byte in the old layout
// (header slot, live records starting with four zero bytes, deleted slots on a LIFO free chain),
// variable-length records as chains of slots, the data file expected after a conversion, and
// byte-level comparisons of files and whole folders.
//
// Data header (slot 0): 0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot |
//   12 int32 SlotSize | 16 int32 KeyCount | 20 uint8 InUseByte | rest of the slot zero.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/file.h"
#include "support/test_support.h"

namespace testing_support {

// Fixture of the buffered-access tests: a folder of its own and the engine started with 16
// frames. What a test holds open, a table (table_) and a raw file (file_), is closed after the
// buffered access has ended.
class BufferedAccessTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Creates `name` with `slotLength`-byte slots and no keys and opens it writable as table_.
    void OpenNewTable(const std::string& name, int32_t slotLength);
    // Opens the file `name` read-only as file_.
    void OpenRaw(const std::string& name);

    engine::TableHandle* table_ = nullptr;
    engine::EngineFile file_;
};

// A live record of `length` bytes: four zero bytes, then bytes derived from slot and seed.
Bytes PatternRecord(int32_t length, int32_t slot, uint32_t seed = 0);

struct OldTable {
    std::string Name = "usda6";    // the data file is Name + ".RWZ"
    int32_t RecordLength = 447;
    int32_t Slots = 0;             // record slots after the header
    std::vector<int32_t> Deleted;  // slots put on the free chain, in this order (the last is FreeHead)
    uint8_t KeyCount = 0;
    uint8_t InUse = 0;
    uint32_t Seed = 0;
    int32_t TrailingBytes = 0;     // bytes of a partial slot after the last whole one
};

// Slots step, 2 * step, ... (every step-th slot, starting at `first`) up to `slots`.
std::vector<int32_t> EveryNth(int32_t slots, int32_t step, int32_t first);
Bytes BuildOldDataFile(const OldTable& table);
// Writes Name.RWZ and returns its bytes.
Bytes WriteOldTable(const OldTable& table);

// Slot `slot` of a data file of `recordLength`-byte slots (empty when the file is shorter).
Bytes SlotBytes(const Bytes& file, int32_t recordLength, int32_t slot);
// Whether the slot of an old data file holds a live record (first four bytes zero).
bool IsLiveSlot(const Bytes& slot);

// Converts one record (old bytes -> new bytes); false drops it.
using FixedConversion = std::function<bool(const Bytes& oldRecord, Bytes& newRecord)>;
// The utility's conversion: live records keep their bytes and get zero bytes up to the new
// length (or are cut to it); deleted slots are dropped.
FixedConversion GrowAndDropDeleted(int32_t newLength);
// The data file a restructure must leave: a header slot with no free slots and no keys, then
// the kept records in order in slots 1, 2, ...
// The engine-side converter doing what GrowAndDropDeleted describes.
engine::RecordConverter GrowAndDropDeletedConverter(int32_t oldLength, int32_t newLength);
Bytes ExpectedFixedConversion(const Bytes& oldFile, int32_t oldLength, int32_t newLength,
                              const FixedConversion& convert);

// Variable-length records as chains of consecutive slots, starting at slot 1 unless `firstSlot`.
// Unused bytes of a slot's data area are zero.
std::vector<Bytes> ChainSlots(int32_t slotLength, const Bytes& record, int32_t firstSlot);
// A data file holding the records one after another (header: HighestSlot = slots used).
Bytes BuildVariableDataFile(int32_t slotLength, const std::vector<Bytes>& records);
// A variable-length record of `length` bytes: four zero bytes, then pattern bytes.
Bytes PatternVariableRecord(uint16_t length, uint32_t seed);

// Byte-exact comparison that names the first differing offset.
::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual);

::testing::AssertionResult SameFolder(const FolderImage& expected, const FolderImage& actual);

}  // namespace testing_support
