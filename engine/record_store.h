// Data file and record store (internal to the engine). Data file layout: engine/format.h.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "engine/format.h"
#include "engine/table.h"

namespace engine {

// Reads the data header into `into`; also sets table.KeyCount and returns its in-use byte.
uint8_t ReadDataHeader(TableHandle& table, HeaderInfo& into);
// Reads key n's header (at into.HeaderOffset in the index file) into `into`.
void ReadKeyHeader(TableHandle& table, int keyNumber, HeaderInfo& into);
HeaderImage PackHeader(const TableHandle& table, int entry);
// The stored fields of entry `entry` into `into` (entry 0 also sets table.KeyCount); leaves
// ItemsPerPage and the in-use byte to the caller, since a header image holds neither.
void UnpackHeader(TableHandle& table, int entry, const HeaderFields& fields, HeaderInfo& into);
void WriteHeader(TableHandle& table, int entry, uint8_t inUse);
// Done only once its write succeeded: a failed mark is tried again by the next operation.
void MarkInUse(TableHandle& table);
// A write failed whose content nothing writes again: outside journal mode the table is marked
// Unsound (never sealed as closed cleanly).
void NoteFailedWrite(TableHandle& table);
// Every byte address of a table's files stays below 2^31.
inline constexpr int64_t FileAddressLimit = int64_t{1} << 31;
// Byte address of slot s of entry e (data file for e = 0, index file otherwise).
[[nodiscard]] int64_t SlotAddress(const TableHandle& table, int entry, int32_t slot);
// Whether slot s of entry e (for a key: its whole index row) ends within FileAddressLimit.
[[nodiscard]] bool SlotFits(const TableHandle& table, int entry, int64_t slot);
// Where AllocateSlot found the slot it gave; meaningful only while StatusOk.
enum class SlotSource {
    Appended,   // a new slot behind HighestSlot
    FreeChain,  // the head of the free chain (its old link is now the entry's FreeHead)
};
SlotSource AllocateSlot(TableHandle& table, int32_t& slot, int entry);
void ReleaseSlot(TableHandle& table, int32_t slot, int entry);
// Not guarded: called by the buffered writer on tables the batch operation opened itself.
void AddRecord(TableHandle& table, int32_t& recordNumber, std::span<const uint8_t> record);
// The work of DeleteRecord after the call guard (also used by DeleteRecordChain). With
// requireLive (the public DeleteRecord) a slot whose first word is nonzero is refused with
// 10136; the slots of a variable-length record chain after its first start with 1, so the
// chain deletion passes false.
void DeleteRecordCore(TableHandle& table, int32_t recordNumber, bool requireLive = false);

}  // namespace engine
