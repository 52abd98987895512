// Buffered sequential record access: the engine-wide read-ahead and write-behind buffers.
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

namespace engine {
namespace {

constexpr uint32_t BlockBytes = 32768;
constexpr uint16_t MaxBufferedRecordLength = 16384;
constexpr uint32_t ShrinkBytes = 1024;
constexpr uint16_t MinCapacity = 2;

struct ReadAheadBuffer {
    uint16_t RecordLength = 0;
    uint8_t* Data = nullptr;  // absent while null
    uint16_t Size = 0;
    uint16_t Capacity = 0;
    int32_t FirstRecord = 1;
    uint16_t Count = 0;
};

struct WriteBehindBuffer {
    TableHandle* Table = nullptr;
    uint16_t RecordLength = 0;
    uint8_t* Data = nullptr;  // absent while null
    uint16_t Size = 0;
    uint16_t Capacity = 0;
    int32_t NextRecord = 1;
    uint16_t Count = 0;
};

struct ScratchSlot {
    uint8_t* Data = nullptr;
    uint16_t Size = 0;
};

ReadAheadBuffer readAhead;
WriteBehindBuffer writeBehind;
ScratchSlot variableRecordBuffer;  // only grows; lives until the program ends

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

int64_t HeldStart() { return static_cast<int64_t>(readAhead.FirstRecord) * readAhead.RecordLength; }
int64_t HeldEnd() {
    return (static_cast<int64_t>(readAhead.FirstRecord) + readAhead.Count) * readAhead.RecordLength;
}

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

bool WriteBehindServes(const TableHandle& table) {
    return writeBehind.Data != nullptr && writeBehind.Table == &table;
}

// Writes the held records straight into the data file; on failure nothing changes.
void FlushWriteBehind() {
    if (writeBehind.Count == 0) return;
    int32_t* highest = HighestRecordRef(writeBehind.Table);
    if (highest == nullptr) return;  // the guard's code stands
    const uint32_t bytes = static_cast<uint32_t>(writeBehind.Count) * writeBehind.RecordLength;
    FileWriteAt(writeBehind.Table->DataFile,
                static_cast<int64_t>(writeBehind.NextRecord) * writeBehind.RecordLength,
                std::span<const uint8_t>(writeBehind.Data, bytes));
    if (!StatusOk) return;
    *highest += writeBehind.Count;
    writeBehind.Table->Headers[0].HeaderDirty = true;
    writeBehind.NextRecord += writeBehind.Count;
    writeBehind.Count = 0;
}

// The slot number the next appended record will get; 0 with the status set on failure.
int32_t NextAppendedSlot(TableHandle& table) {
    if (WriteBehindServes(table)) return writeBehind.NextRecord + writeBehind.Count;
    return DataSlotCount(&table);
}

// Grows the scratch slot to at least `size` bytes; on failure it is gone (size 0).
bool GrowVariableRecordBuffer(uint16_t size) {
    if (variableRecordBuffer.Data != nullptr && variableRecordBuffer.Size >= size) return true;
    if (size == 0) return true;
    FreeBlock(variableRecordBuffer.Data);
    variableRecordBuffer = ScratchSlot{};
    auto* block = static_cast<uint8_t*>(TryAlloc(size));
    if (block == nullptr) return false;
    variableRecordBuffer = {block, size};
    return true;
}

}  // namespace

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
    ResetStatus();
    ReleaseReadAhead();
    if (writeBehind.Data == nullptr) return;
    FlushWriteBehind();
    ReleaseWriteBehind();
}

bool ShrinkBufferedIo() {
    ResetStatus();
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

void ReadBuffered(EngineFile& file, int64_t offset, std::span<uint8_t> destination) {
    ResetStatus();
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
        (static_cast<int64_t>(readAhead.FirstRecord) + readAhead.Count + readAhead.Capacity) * readAhead.RecordLength;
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

uint16_t VariableRecordBufferSize() { return variableRecordBuffer.Data == nullptr ? 0 : variableRecordBuffer.Size; }

// ---- Variable-length records ----
// A record of n bytes is a chain of consecutive slots of the data file (slot length L):
//   1. first slot: record bytes from offset 0 (the record's own first four bytes are its zero
//      deletion word, which marks the slot as a record start), at most L - 6 of them;
//   2. each later slot: byte 0 = 1 (continuation mark), record bytes from offset 1, at most L - 7;
//   3. every slot: uint16 byte count at L - 6, int32 next slot number at L - 4 (0 in the last).
// Data-area bytes a slot does not use are written as zeros.

int32_t MaxSlots(int32_t slotLength) {
    const int32_t area = slotLength - 6;
    if (area <= 0) return 0;
    return (65519 - area) / area + 2;
}

namespace {

constexpr uint32_t MaxVariableRecord = 65535;

// Finds the first record start after slot `after`; false with the read's status when none.
bool FindRecordStart(EngineFile& file, uint16_t slotLength, int32_t after, int32_t& start) {
    std::array<uint8_t, 4> word{};
    for (int64_t slot = std::max<int64_t>(static_cast<int64_t>(after) + 1, 1); slot <= INT32_MAX; ++slot) {
        ReadBuffered(file, slot * slotLength, word);
        if (!StatusOk) return false;
        if (GetU32(word, 0) == 0) {
            start = static_cast<int32_t>(slot);
            return true;
        }
    }
    Fail(CodeShortRead);  // no slot number is left: the same as reaching the end of the file
    return false;
}

struct ChainRead {
    uint32_t Collected = 0;
    bool Complete = true;
    bool Broken = false;
};

// Follows the chain from `start` into `buffer`, never writing past bufferSize bytes. A slot whose
// byte count exceeds its data area, a negative link, a record above 65535 bytes, more than
// MaxSlots slots or a chain holding no byte at all make the chain broken.
ChainRead FollowChain(EngineFile& file, uint16_t slotLength, int32_t start, uint16_t bufferSize, uint8_t* buffer) {
    ChainRead chain;
    const std::span<uint8_t> slot(variableRecordBuffer.Data, slotLength);
    const int32_t maxSlots = MaxSlots(slotLength);
    int32_t slotsRead = 0;
    int32_t dataOffset = 0;
    int32_t current = start;
    for (;;) {
        ReadBuffered(file, static_cast<int64_t>(current) * slotLength, slot);
        if (!StatusOk) return chain;
        const uint16_t count = GetU16(slot, slotLength - 6u);
        const int32_t next = GetI32(slot, slotLength - 4u);
        const int32_t room = slotLength - 6 - dataOffset;
        if (count > room || next < 0 || chain.Collected + count > MaxVariableRecord) {
            chain.Broken = true;
            return chain;
        }
        if (chain.Collected + count > bufferSize) chain.Complete = false;
        if (chain.Complete && count > 0) std::memcpy(buffer + chain.Collected, slot.data() + dataOffset, count);
        if (chain.Collected == 0) ++dataOffset;
        chain.Collected += count;
        ++slotsRead;
        if (next == 0) break;
        if (slotsRead > maxSlots) break;
        current = next;
    }
    if (slotsRead > maxSlots || chain.Collected == 0) chain.Broken = true;
    return chain;
}

}  // namespace

void ReadVariableRecord(EngineFile& file, uint16_t slotLength, int32_t& recordNumber, uint16_t& recordLength,
                        bool& complete, uint16_t bufferSize, uint8_t* buffer) {
    ResetStatus();
    complete = false;
    recordLength = 0;
    if (slotLength < MinRecordLength) {
        Fail(CodeRecordTooShort);
        return;
    }
    if (!GrowVariableRecordBuffer(slotLength)) {
        Fail(CodeNoMemoryRecordBuffers);
        return;
    }
    int32_t start = 0;
    if (!FindRecordStart(file, slotLength, recordNumber, start)) {
        if (StatusCode == CodeShortRead) ResetStatus();  // no more records
        return;
    }
    recordNumber = start - 1;
    const ChainRead chain = FollowChain(file, slotLength, start, bufferSize, buffer);
    // On a failure Complete stays false: nothing in the buffer is a record.
    if (!StatusOk) {
        if (StatusCode == CodeShortRead) recordNumber = start;
        return;
    }
    if (chain.Broken) {
        Fail(CodeBrokenChain);
        recordNumber = start;
        return;
    }
    complete = chain.Complete;
    recordLength = static_cast<uint16_t>(chain.Collected);
    if (complete) recordNumber = start;
}

NextChain ReadNextChain(EngineFile& file, uint16_t slotLength, int32_t& recordNumber, uint16_t& length,
                        uint8_t*& buffer, uint16_t& bufferSize, int64_t maxReads,
                        const std::function<bool(uint16_t)>& grow, int32_t& failureCode) {
    for (; maxReads > 0; --maxReads) {
        bool complete = false;
        ReadVariableRecord(file, slotLength, recordNumber, length, complete, bufferSize, buffer);
        if (!StatusOk) {
            if (StatusCode == CodeBrokenChain || StatusCode == CodeShortRead) {
                ResetStatus();  // skip the damaged chain
                continue;
            }
            failureCode = StatusCode;
            return NextChain::Failed;
        }
        if (complete) return NextChain::Record;
        if (length == 0) return NextChain::End;
        if (!grow(length)) {
            failureCode = CodeNoMemoryRecordBuffers;
            return NextChain::Failed;
        }
    }
    failureCode = CodeBrokenChain;
    return NextChain::Failed;
}

void WriteVariableRecord(TableHandle& table, const uint8_t* record, uint16_t length) {
    ResetStatus();
    const int32_t slotLength = WriteBehindServes(table) ? writeBehind.RecordLength : DataRecordLength(&table);
    if (!StatusOk) return;
    if (length == 0) return;
    if (slotLength < MinRecordLength) {
        Fail(CodeRecordTooShort);
        return;
    }
    if (!GrowVariableRecordBuffer(static_cast<uint16_t>(slotLength))) {
        Fail(CodeNoMemoryRecordBuffers);
        return;
    }
    uint8_t* slot = variableRecordBuffer.Data;
    const std::span<uint8_t> slotSpan(slot, static_cast<size_t>(slotLength));
    const uint32_t area = static_cast<uint32_t>(slotLength) - 6;
    uint32_t done = 0;
    for (uint32_t dataOffset = 0; done < length; dataOffset = 1) {
        const uint32_t count = std::min<uint32_t>(length - done, area - dataOffset);
        if (dataOffset == 1) slot[0] = 1;
        std::memcpy(slot + dataOffset, record + done, count);
        std::memset(slot + dataOffset + count, 0, area - dataOffset - count);
        PutU16(slotSpan, area, static_cast<uint16_t>(count));
        done += count;
        int32_t next = 0;
        if (done < length) {
            const int32_t own = NextAppendedSlot(table);
            if (!StatusOk) return;
            next = own + 1;
        }
        PutI32(slotSpan, area + 2, next);
        AppendBufferedRecord(table, slot);
        if (!StatusOk) return;
    }
}

bool EnsureVariableRecordBuffer(uint16_t size) {
    EnterCall(NoTable, 0);
    bool result = false;
    if (StatusOk) result = GrowVariableRecordBuffer(size);
    LeaveCall(NoTable);
    return result;
}

void DeleteRecordChain(TableHandle* table, int32_t recordNumber) {
    EnterCall(table, NeedsWrite);
    if (StatusOk) {
        const int32_t slotLength = table->Headers[0].SlotSize;
        const int32_t maxSlots = MaxSlots(slotLength);
        int32_t current = recordNumber;
        for (int32_t deleted = 0; StatusOk; ++deleted) {
            if (deleted >= maxSlots) {
                Fail(CodeBrokenChain);  // longer than any record: the links are damaged
                break;
            }
            if (current < 1 || current > table->Headers[0].HighestSlot) {
                Fail(CodeBadRecordNumber);
                break;
            }
            std::array<uint8_t, 4> link{};
            FileReadAt(table->DataFile, static_cast<int64_t>(slotLength) * current + slotLength - 4, link);
            if (!StatusOk) break;
            DeleteRecordCore(*table, current);
            const int32_t next = GetI32(link, 0);
            if (!StatusOk || next == 0) break;
            // Chains are written in consecutive slots; a link that does not lead forward is
            // damage and would delete a slot twice.
            if (next <= current) Fail(CodeBrokenChain);
            current = next;
        }
    }
    LeaveCall(table);
}

}  // namespace engine
