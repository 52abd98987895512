// Buffered sequential record access for the batch operations: one engine-wide read-ahead
// buffer (forward reads of one file, blocks of up to 32768 bytes of whole records), one
// write-behind buffer (appends to an empty table a block at a time), and the variable-length
// records stored as chains of slots. Every buffer is optional: without memory the same
// operations run unbuffered with the same results. Variable-length record slot: layout in
// engine/format.h.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "engine/engine.h"

namespace engine {

// The largest record lengths restructure and reindex accept; longer ones are refused with 10412.
inline constexpr int32_t MaxFixedRecordLength = 65535;
inline constexpr int32_t MaxVariableRecordLength = 65520;
inline constexpr int32_t MaxRecordLength(bool variable) {
    return variable ? MaxVariableRecordLength : MaxFixedRecordLength;
}

void StartBufferedIo(uint16_t readLength, TableHandle* table);
void EndBufferedIo();
[[nodiscard]] bool ShrinkBufferedIo();
// TryAlloc that, while memory is short, has the buffered access give some back
// (ShrinkBufferedIo) and tries again. Null once nothing is left to give back, the status failed
// when a write-behind flush failed on the way. At most MaxShrinkSteps shrinks.
[[nodiscard]] uint8_t* AllocateShrinkingBuffers(size_t size);
void ReadBuffered(EngineFile& file, int64_t offset, std::span<uint8_t> destination);
void AppendBufferedRecord(TableHandle& table, const uint8_t* record);
void RewindReadAhead();
void MarkBufferedDeleted(int32_t recordNumber);

[[nodiscard]] int32_t MaxSlots(int32_t slotLength);
void ReadVariableRecord(EngineFile& file, uint16_t slotLength, int32_t& recordNumber, uint16_t& recordLength,
                        bool& complete, uint16_t bufferSize, uint8_t* buffer);
void WriteVariableRecord(TableHandle& table, const uint8_t* record, uint16_t length);

enum class NextChain { Record, End, Failed };
// Reads the next complete variable-length record after recordNumber into buffer; recordNumber
// becomes its first slot and length its length. Broken chains (and a short read) are skipped. A
// record longer than the buffer calls grow(length), which leaves a buffer at least that long in
// buffer/bufferSize (false: no memory), and is read again. Each read moves past a chain start or
// grows the buffer; maxReads bounds the reads (running out fails with CodeBrokenChain).
// Failed leaves the failure's code in failureCode for the caller's clean-up.
NextChain ReadNextChain(EngineFile& file, uint16_t slotLength, int32_t& recordNumber, uint16_t& length,
                        uint8_t*& buffer, uint16_t& bufferSize, int64_t maxReads,
                        const std::function<bool(uint16_t)>& grow, int32_t& failureCode);

// Public operations.
[[nodiscard]] bool EnsureVariableRecordBuffer(uint16_t size);
void DeleteRecordChain(TableHandle* table, int32_t recordNumber);

// Introspection for tests and benchmarks.
struct BufferedIoState {
    bool ReadAhead = false;
    uint16_t ReadCapacity = 0;
    int32_t ReadFirstRecord = 0;
    uint16_t ReadCount = 0;
    bool WriteBehind = false;
    uint16_t WriteCapacity = 0;
};
BufferedIoState CurrentBufferedIo();
// Size of the one-slot scratch buffer of the variable-length routines (0 before its first use).
uint16_t VariableRecordBufferSize();

}  // namespace engine
