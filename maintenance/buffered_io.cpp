// Buffered sequential record access: the engine-wide read-ahead and write-behind buffers (the
// variable-length records stored through them are in variable_records.cpp).
//
// Read-ahead buffer (records of length R): holds records FirstRecord .. FirstRecord + Count - 1
// of the one file read through it, i.e. the bytes [FirstRecord * R, (FirstRecord + Count) * R).
// Record 0 (the data header) is never held. A read of Length bytes at Offset is served so:
//   1. Offset before the held records: read directly; the buffer is unchanged.
//   2. Offset inside the held records: copied from the block when the whole request lies in it,
//      else read directly; the buffer is unchanged.
//   3. Offset within the next block (below (FirstRecord + Count + Capacity) * R): refill: seek to
//      the end of the held records, one OS read of up to Size bytes; FirstRecord advances by the
//      old Count and Count becomes the whole records read (a partial record at the end of the
//      file is not held). Then served as in 2.
//   4. Further ahead: read directly; the buffer is unchanged.
// A forward scan therefore costs one OS read per block.
//
// Write-behind buffer (records of the table's length R): appended records gather in the block;
// a flush writes Count * R bytes at NextRecord * R of the data file with one OS write and
// advances the table's HighestSlot by Count. Records never reuse free slots and bypass the
// journal; the data header is written when the table is closed.
//
// Block sizing for records of length R (1..16384): n = 32768 div R, tried down to 2 records;
// when not even 2 can be had there is no buffer (no error).
//
// Shrinking (another allocation failed): the read-ahead buffer first, then the write-behind
// buffer (flushed first). A buffer of C records gives back k = 1023 div R + 1 records (the fewest
// making 1024 bytes), or all C when (C - k) * R < 1024; fewer than 2 records left removes it.
// A shrunk read-ahead buffer drops its records and starts its next block after them, so a
// forward scan goes on reading whole blocks.
#include "maintenance/buffered_io.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/le.h"
#include "engine/record_store.h"
#include "maintenance/buffered_io_internal.h"

namespace engine {
namespace {

constexpr uint32_t BlockBytes = 32768;
constexpr uint16_t MaxBufferedRecordLength = 16384;
constexpr uint32_t ShrinkBytes = 1024;
constexpr uint16_t MinCapacity = 2;
// Each of the two buffers holds at most BlockBytes and a shrink gives back at least ShrinkBytes
// of one of them, so this many shrinks leave no buffer: the bound only guards the retry loop.
constexpr int MaxShrinkSteps = 64;
static_assert(MaxShrinkSteps >= 2 * BlockBytes / ShrinkBytes);

// What both buffers are: a block of Capacity whole records of RecordLength bytes (Size bytes),
// Count of them held.
struct RecordBlock {
    uint16_t RecordLength = 0;
    uint8_t* Data = nullptr;  // absent while null
    uint16_t Size = 0;
    uint16_t Capacity = 0;
    uint16_t Count = 0;
};

struct ReadAheadBuffer : RecordBlock {
    int32_t FirstRecord = 1;
};

struct WriteBehindBuffer : RecordBlock {
    TableHandle* Table = nullptr;
    int32_t NextRecord = 1;
};

ReadAheadBuffer readAhead;
WriteBehindBuffer writeBehind;

struct Block {
    uint8_t* Data = nullptr;
    uint16_t Capacity = 0;
};

Block AllocateBlock(uint16_t recordLength) {
    for (uint32_t n = BlockBytes / recordLength; n >= MinCapacity; --n) {
        if (void* p = TryAlloc(n * recordLength)) return {static_cast<uint8_t*>(p), static_cast<uint16_t>(n)};
    }
    return {};
}

// Capacity left after one shrink step; 0 removes the buffer.
uint16_t ShrunkCapacity(uint16_t capacity, uint16_t recordLength) {
    uint32_t k = 1023u / recordLength + 1;
    if (k > capacity || (capacity - k) * recordLength < ShrinkBytes) k = capacity;
    const uint32_t left = capacity - k;
    return left < MinCapacity ? 0 : static_cast<uint16_t>(left);
}

// Releases the block and takes a smaller one; false when the buffer is to be removed.
bool ReplaceWithSmallerBlock(uint8_t*& data, uint16_t& size, uint16_t& capacity, uint16_t recordLength) {
    const uint16_t newCapacity = ShrunkCapacity(capacity, recordLength);
    FreeBlock(data);
    data = nullptr;
    if (newCapacity == 0) return false;
    data = static_cast<uint8_t*>(TryAlloc(static_cast<size_t>(newCapacity) * recordLength));
    if (data == nullptr) return false;
    capacity = newCapacity;
    size = static_cast<uint16_t>(newCapacity * recordLength);
    return true;
}

void ReleaseReadAhead() {
    FreeBlock(readAhead.Data);
    readAhead = ReadAheadBuffer{};
}

void ReleaseWriteBehind() {
    FreeBlock(writeBehind.Data);
    writeBehind = WriteBehindBuffer{};
}

int64_t HeldStart() { return SlotOffset(readAhead.FirstRecord, readAhead.RecordLength); }
int64_t HeldEnd() { return SlotOffset(int64_t{readAhead.FirstRecord} + readAhead.Count, readAhead.RecordLength); }

void CopyFromBlock(int64_t offset, std::span<uint8_t> destination) {
    if (destination.empty()) return;
    std::memcpy(destination.data(), readAhead.Data + (offset - HeldStart()), destination.size());
}

// Reads the block that follows the held records. On a failed OS read the held records are
// dropped: the block's bytes are no longer reliable and must never be served.
void RefillReadAhead(EngineFile& file) {
    FileSeek(file, HeldEnd());
    if (!StatusOk) return;
    const uint32_t got = FileRead(file, std::span<uint8_t>(readAhead.Data, readAhead.Size));
    if (!StatusOk) {
        readAhead.Count = 0;
        return;
    }
    readAhead.FirstRecord += readAhead.Count;
    readAhead.Count = static_cast<uint16_t>(got / readAhead.RecordLength);
}

}  // namespace

bool WriteBehindServes(const TableHandle& table) {
    return writeBehind.Data != nullptr && writeBehind.Table == &table;
}

uint16_t WriteBehindRecordLength() { return writeBehind.RecordLength; }

namespace {

// Writes the held records straight into the data file; on failure nothing changes.
void FlushWriteBehind() {
    if (writeBehind.Count == 0) return;
    int32_t* highest = HighestRecordRef(writeBehind.Table);
    if (highest == nullptr) return;  // the guard's code stands
    const uint32_t bytes = static_cast<uint32_t>(writeBehind.Count) * writeBehind.RecordLength;
    FileWriteAt(writeBehind.Table->DataFile,
                SlotOffset(writeBehind.NextRecord, writeBehind.RecordLength),
                std::span<const uint8_t>(writeBehind.Data, bytes));
    if (!StatusOk) return;
    *highest += writeBehind.Count;
    writeBehind.Table->Headers[0].HeaderDirty = true;
    writeBehind.NextRecord += writeBehind.Count;
    writeBehind.Count = 0;
}

}  // namespace

// The slot number the next appended record will get; 0 with the status set on failure.
int32_t NextAppendedSlot(TableHandle& table) {
    if (WriteBehindServes(table)) return writeBehind.NextRecord + writeBehind.Count;
    return DataSlotCount(&table);
}

// ---- Read-ahead and write-behind ----

void StartBufferedIo(uint16_t readLength, TableHandle* table) {
    // A batch operation that never ended its buffered access: drop what it left.
    ReleaseReadAhead();
    ReleaseWriteBehind();
    if (table != nullptr) {
        const int32_t length = DataRecordLength(table);
        if (length >= 1 && length <= MaxBufferedRecordLength && DataSlotCount(table) == 1) {
            const Block block = AllocateBlock(static_cast<uint16_t>(length));
            if (block.Data != nullptr) {
                writeBehind.Table = table;
                writeBehind.RecordLength = static_cast<uint16_t>(length);
                writeBehind.Data = block.Data;
                writeBehind.Capacity = block.Capacity;
                writeBehind.Size = static_cast<uint16_t>(block.Capacity * length);
                writeBehind.NextRecord = 1;
                writeBehind.Count = 0;
            }
        }
        ResetStatus();
    }
    if (readLength >= 1 && readLength <= MaxBufferedRecordLength) {
        const Block block = AllocateBlock(readLength);
        if (block.Data != nullptr) {
            readAhead.RecordLength = readLength;
            readAhead.Data = block.Data;
            readAhead.Capacity = block.Capacity;
            readAhead.Size = static_cast<uint16_t>(block.Capacity * readLength);
            readAhead.FirstRecord = 1;
            readAhead.Count = 0;
        }
    }
}

void EndBufferedIo() {
    ResetStatus();  // clears the run's outcome: the last flush reports its own
    ReleaseReadAhead();
    if (writeBehind.Data == nullptr) return;
    FlushWriteBehind();
    ReleaseWriteBehind();
}

bool ShrinkBufferedIo() {
    ResetStatus();  // clears the failed allocation's outcome
    if (readAhead.Data != nullptr) {
        // The held records are dropped; the next block starts where a forward scan goes on.
        readAhead.FirstRecord += readAhead.Count;
        readAhead.Count = 0;
        if (!ReplaceWithSmallerBlock(readAhead.Data, readAhead.Size, readAhead.Capacity, readAhead.RecordLength))
            ReleaseReadAhead();
        return true;
    }
    if (writeBehind.Data != nullptr) {
        FlushWriteBehind();
        if (!StatusOk) return false;
        if (!ReplaceWithSmallerBlock(writeBehind.Data, writeBehind.Size, writeBehind.Capacity,
                                     writeBehind.RecordLength))
            ReleaseWriteBehind();
        return true;
    }
    return false;
}

uint8_t* AllocateShrinkingBuffers(size_t size) {
    for (int step = 0; step <= MaxShrinkSteps; ++step) {
        if (void* block = TryAlloc(size)) return static_cast<uint8_t*>(block);
        if (!ShrinkBufferedIo()) break;
    }
    return nullptr;
}

void ReadBuffered(EngineFile& file, int64_t offset, std::span<uint8_t> destination) {
    ResetStatus();  // clears the previous read's outcome: this read reports its own
    if (readAhead.Data == nullptr || offset < HeldStart()) {
        FileReadAt(file, offset, destination);
        return;
    }
    const int64_t end = offset + static_cast<int64_t>(destination.size());
    if (offset < HeldEnd()) {
        if (end <= HeldEnd())
            CopyFromBlock(offset, destination);
        else
            FileReadAt(file, offset, destination);
        return;
    }
    const int64_t nextBlockEnd =
        SlotOffset(int64_t{readAhead.FirstRecord} + readAhead.Count + readAhead.Capacity, readAhead.RecordLength);
    if (offset >= nextBlockEnd) {
        FileReadAt(file, offset, destination);
        return;
    }
    RefillReadAhead(file);
    if (!StatusOk) return;
    if (end <= HeldEnd())
        CopyFromBlock(offset, destination);
    else
        FileReadAt(file, offset, destination);
}

void AppendBufferedRecord(TableHandle& table, const uint8_t* record) {
    if (!WriteBehindServes(table)) {
        const int32_t length = DataRecordLength(&table);
        if (!StatusOk) return;
        int32_t recordNumber = 0;
        AddRecord(table, recordNumber, std::span<const uint8_t>(record, static_cast<size_t>(length)));
        return;
    }
    ResetStatus();
    if (writeBehind.Count == writeBehind.Capacity) {
        FlushWriteBehind();
        if (!StatusOk) return;
    }
    // The same limit as AddRecord's: no slot of the data file may end beyond 2^31 bytes.
    if (!SlotFits(table, 0, int64_t{writeBehind.NextRecord} + writeBehind.Count)) {
        Fail(CodeTableTooLarge);
        return;
    }
    std::memcpy(writeBehind.Data + static_cast<size_t>(writeBehind.Count) * writeBehind.RecordLength, record,
                writeBehind.RecordLength);
    ++writeBehind.Count;
}

void RewindReadAhead() {
    if (readAhead.Data == nullptr || readAhead.FirstRecord == 1) return;
    readAhead.FirstRecord = 1;
    readAhead.Count = 0;
}

void MarkBufferedDeleted(int32_t recordNumber) {
    if (readAhead.Data == nullptr) return;
    const int64_t index = static_cast<int64_t>(recordNumber) - readAhead.FirstRecord;
    if (index < 0 || index >= readAhead.Count) return;
    readAhead.Data[index * readAhead.RecordLength] = 1;
}

BufferedIoState CurrentBufferedIo() {
    BufferedIoState state;
    state.ReadAhead = readAhead.Data != nullptr;
    state.ReadCapacity = readAhead.Capacity;
    state.ReadFirstRecord = readAhead.FirstRecord;
    state.ReadCount = readAhead.Count;
    state.WriteBehind = writeBehind.Data != nullptr;
    state.WriteCapacity = writeBehind.Capacity;
    return state;
}

}  // namespace engine
