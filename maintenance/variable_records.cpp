// Variable-length records: chains of slots of a data file, read through the read-ahead buffer
// and appended through the write-behind buffer (buffered_io.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/format.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "maintenance/buffered_io.h"
#include "maintenance/buffered_io_internal.h"

namespace engine {
namespace {

struct ScratchSlot {
    uint8_t* Data = nullptr;
    uint16_t Size = 0;
};

ScratchSlot variableRecordBuffer;  // only grows; lives until the program ends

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

uint16_t VariableRecordBufferSize() { return variableRecordBuffer.Data == nullptr ? 0 : variableRecordBuffer.Size; }

// ---- Variable-length records ----
// A record is a chain of consecutive slots of the data file (layout: engine/format.h). Data-area
// bytes a slot does not use are written as zeros.

int32_t MaxSlots(int32_t slotLength) {
    const int32_t area = ChainDataArea(slotLength);
    if (area <= 0) return 0;
    return (ChainByteBound - area) / area + 2;
}

namespace {

constexpr uint32_t MaxVariableRecord = 65535;

// Finds the first record start after slot `after`; false with the read's status when none.
bool FindRecordStart(EngineFile& file, uint16_t slotLength, int32_t after, int32_t& start) {
    SlotWord word{};
    for (int64_t slot = std::max<int64_t>(static_cast<int64_t>(after) + 1, 1); slot <= INT32_MAX; ++slot) {
        ReadBuffered(file, SlotOffset(slot, slotLength) + SlotWordOffset, word);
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
        ReadBuffered(file, SlotOffset(current, slotLength), slot);
        if (!StatusOk) return chain;
        const auto trailer = static_cast<size_t>(ChainDataArea(slotLength));
        const uint16_t count = GetU16(slot, trailer + trailer_offset::ByteCount);
        const int32_t next = GetI32(slot, trailer + trailer_offset::NextSlot);
        const int32_t room = ChainDataArea(slotLength) - dataOffset;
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
    const int32_t slotLength = WriteBehindServes(table) ? WriteBehindRecordLength() : DataRecordLength(&table);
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
    const auto area = static_cast<uint32_t>(ChainDataArea(slotLength));
    uint32_t done = 0;
    for (uint32_t dataOffset = 0; done < length; dataOffset = 1) {
        const uint32_t count = std::min<uint32_t>(length - done, area - dataOffset);
        if (dataOffset == 1) slot[0] = ContinuationMark;
        std::memcpy(slot + dataOffset, record + done, count);
        std::memset(slot + dataOffset + count, 0, area - dataOffset - count);
        PutU16(slotSpan, area + trailer_offset::ByteCount, static_cast<uint16_t>(count));
        done += count;
        int32_t next = 0;
        if (done < length) {
            const int32_t own = NextAppendedSlot(table);
            if (!StatusOk) return;
            next = own + 1;
        }
        PutI32(slotSpan, area + trailer_offset::NextSlot, next);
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
            const int64_t trailer = SlotOffset(current, slotLength) + ChainDataArea(slotLength);
            FileReadAt(table->DataFile, trailer + static_cast<int64_t>(trailer_offset::NextSlot), link);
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
