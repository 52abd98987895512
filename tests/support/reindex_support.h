// Helpers for tests of the batch maintenance operations: data files laid out byte by byte,
// the nutrient record of the conversion utility, variable-length record chains, and an
// independent reading of the index file that checks every live record against every index.
//
// Data file written here (little-endian):
//   slot 0: 0 FreeHead | 4 FreeCount | 8 HighestSlot | 12 SlotSize | 16 KeyCount | 20 InUse,
//           rest of the slot zero
//   slot k (1..HighestSlot) at k * SlotSize; a free slot's first int32 is its chain link.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "support/test_support.h"

namespace reindex_support {

using testing_support::Bytes;

inline constexpr int32_t DataHeaderSize = 21;

// ---- Data files ----
struct DataFileSpec {
    int32_t RecordLength = 0;
    std::vector<Bytes> Records;     // Records[k - 1] is slot k, exactly RecordLength bytes each
    std::vector<int32_t> Deleted;   // slots put on the free chain, deleted in this order
    int32_t KeyCount = 0;
    uint8_t InUse = 0;
};
// The free chain is built as if the Deleted slots were deleted one after another: the last
// is the head, each link names the slot deleted before it, the first link is -1.
Bytes DataFileBytes(const DataFileSpec& spec);
void WriteDataFile(const std::string& name, const DataFileSpec& spec);

// ---- The nutrient record (550 bytes) ----
inline constexpr int32_t NutrientLength = 550;
inline constexpr int32_t OldNutrientLength = 447;
// Deletion word 0; short string `number` at 4 (at most 5 characters), short string
// `description` at 10; deterministic filler (including CR, LF and 0 bytes) after the
// description up to byte 446; bytes 447..549 zero.
Bytes NutrientRecord(std::string_view number, std::string_view description, uint32_t seed = 0);
// Key 1: length 60, duplicates allowed; key 2: length 5, no duplicates.
engine::KeyDefinitions NutrientKeys();
// Key 1 = short string at offset 10, key 2 = short string at offset 4 (a length byte above 100
// gives the first 100 characters); other key numbers leave the key unchanged.
void NutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key);

struct NutrientRow {
    std::string Number;
    std::string Description;
};
// Writes name.RWZ-style data file `dataFile` holding the rows as records 1..n (seeded by their
// position) and returns the DataFileSpec it used, so tests can compare bytes afterwards.
DataFileSpec WriteNutrientTable(const std::string& dataFile, const std::vector<NutrientRow>& rows,
                                std::vector<int32_t> deleted = {}, int32_t keyCount = 2, uint8_t inUse = 0);

// ---- Variable-length records ----
// Lays the records out as chains of consecutive slots of `slotLength` bytes, the first record
// starting at slot `firstSlot`. Each record must begin with four zero bytes.
std::vector<Bytes> ChainSlots(int32_t slotLength, const std::vector<Bytes>& records, int32_t firstSlot = 1);

// ---- Reading a table back from its files ----
struct LiveRecord {
    int32_t Number = 0;
    Bytes Record;
};
// Fixed records: every slot whose first four bytes are zero. Variable records: every chain
// starting at such a slot, assembled; broken chains are left out.
std::vector<LiveRecord> LiveRecords(const std::string& dataFile, bool variable);

struct IndexEntry {
    int32_t Record = 0;
    std::string Key;
};
struct IndexEntries {
    std::string Problem;  // empty when the walk found nothing wrong
    std::vector<IndexEntry> Entries;
    int32_t EntryCount = 0;  // as the key header states it
};
// Walks key `keyNumber`'s tree in the index file on disk (bounded by the key's HighestSlot),
// checking page bounds, item counts, key lengths and entry order.
IndexEntries ReadIndexEntries(const std::string& indexFile, int keyCount, uint16_t keyNumber);

// Whether a live record is expected to have no entry in an index (a refused or empty key).
using AbsentFilter = std::function<bool(int32_t record, uint16_t keyNumber, const engine::KeyString& key)>;
// Every live record has exactly one entry per key, under its record number and with the key
// the builder makes of it (unless `absent` says it has none); no entry names any other record;
// each key header's entry count agrees. Returns "" or a description of the first mismatch.
std::string CrossCheckIndexes(const std::string& dataFile, const std::string& indexFile, uint16_t keyCount,
                              const engine::KeyBuilder& builder, bool variable, const AbsentFilter& absent = {});

// With the engine started: opens the table read-only, runs CheckIndex on every key and closes
// it. Returns "" when every index is sound.
std::string CheckAllIndexes(const std::string& tableName);

using testing_support::SnapshotFolder;

}  // namespace reindex_support
