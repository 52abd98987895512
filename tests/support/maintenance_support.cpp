/*
 * Builds table files byte by byte in memory, works out the file a conversion should leave, and
 * compares files and folders. Fixed-length tables go from an OldTable through BuildOldDataFile,
 * whose image ExpectedFixedConversion can read slot by slot and pass through a FixedConversion.
 * Variable-length records are split by ChainSlots and joined by BuildVariableDataFile. The pattern
 * bytes depend only on their arguments, so a test can produce the same record again. The fixture
 * covers the engine's side: a started engine, one table and one raw file, closed in a fixed order.
 */
#include "support/maintenance_support.h"

#include <algorithm>
#include <sstream>

#include "engine/status.h"
#include "maintenance/buffered_io.h"

namespace testing_support {
namespace {

void PutI32(Bytes& b, size_t at, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    // Lowest byte first, shifted as unsigned so that negative links work: 447 becomes BF 01 00 00
    // and -1 becomes four FF bytes. at() throws when the field does not fit.
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(u >> (8 * i));
}

void PutU16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

Bytes HeaderSlot(int32_t recordLength, int32_t freeHead, int32_t freeCount, int32_t highest, int32_t keyCount,
                 uint8_t inUse) {
    // The header fills a whole slot, so record slot n starts at n * recordLength. The fields reach
    // to byte 20, so a length below 21 makes at() throw.
    Bytes slot(static_cast<size_t>(recordLength), 0);
    PutI32(slot, 0, freeHead);
    PutI32(slot, 4, freeCount);
    PutI32(slot, 8, highest);
    PutI32(slot, 12, recordLength);
    PutI32(slot, 16, keyCount);
    slot.at(20) = inUse;
    return slot;
}

}  // namespace

void BufferedAccessTest::SetUp() {
    TempDirTest::SetUp();
    ASSERT_EQ(engine::InitEngine(0, 16), 16);
}

void BufferedAccessTest::TearDown() {
    // googletest runs TearDown even when SetUp or the test failed fatally, so the table and the
    // file are closed only if they were opened. The base fixture comes last, after both handles
    // are closed.
    engine::EndBufferedIo();
    if (table_ != nullptr) engine::CloseTable(table_);
    if (file_.Handle != engine::InvalidHandle) engine::FileClose(file_);
    TempDirTest::TearDown();
}

void BufferedAccessTest::OpenNewTable(const std::string& name, int32_t slotLength) {
    engine::CreateTable(name, slotLength, 0, engine::KeyDefinitions{});
    // A fatal assertion leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::OpenTable(table_, name, engine::OpenWritable);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
}

void BufferedAccessTest::OpenRaw(const std::string& name) {
    engine::SetFileName(file_, name);
    engine::FileOpen(file_, true);
    ASSERT_TRUE(engine::StatusOk);
}

Bytes PatternRecord(int32_t length, int32_t slot, uint32_t seed) {
    Bytes record(static_cast<size_t>(length), 0);
    // The multiplier is odd, so with one seed different slots start from different values.
    // Unsigned arithmetic wraps, which keeps the sequence the same on each run.
    uint32_t x = static_cast<uint32_t>(slot) * 2654435761u + seed * 40503u + 7u;
    for (int32_t i = 4; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        record[static_cast<size_t>(i)] = static_cast<uint8_t>(x >> 16);
    }
    return record;
}

std::vector<int32_t> EveryNth(int32_t slots, int32_t step, int32_t first) {
    std::vector<int32_t> result;
    // step must be at least 1 or the loop does not advance. EveryNth(10, 3, 3) gives 3, 6, 9.
    for (int32_t s = first; s <= slots; s += step) result.push_back(s);
    return result;
}

Bytes BuildOldDataFile(const OldTable& table) {
    const int32_t l = table.RecordLength;
    std::vector<int32_t> link(static_cast<size_t>(table.Slots) + 1, 0);
    int32_t head = -1;
    for (int32_t s : table.Deleted) {
        // Each deleted slot links to the one deleted before it, and the first gets -1. Deleted {2,
        // 5} gives slot 5 -> 2 -> -1 with head 5. A slot listed twice would link into a cycle, so
        // the entries must be distinct.
        link.at(static_cast<size_t>(s)) = head;
        head = s;
    }
    Bytes file = HeaderSlot(l, head, static_cast<int32_t>(table.Deleted.size()), table.Slots, table.KeyCount,
                            table.InUse);
    for (int32_t s = 1; s <= table.Slots; ++s) {
        Bytes record = PatternRecord(l, s, table.Seed);
        // 0 can mean "not deleted" because a link is -1 or a slot number from 1 up. Only the first
        // four bytes change; the rest of a deleted slot keeps its pattern.
        if (link[static_cast<size_t>(s)] != 0) PutI32(record, 0, link[static_cast<size_t>(s)]);
        file.insert(file.end(), record.begin(), record.end());
    }
    Bytes tail = PatternRecord(l, table.Slots + 1, table.Seed);
    // The partial slot is the start of the record that slot Slots + 1 would hold, and the header's
    // HighestSlot does not count it.
    file.insert(file.end(), tail.begin(), tail.begin() + std::min(table.TrailingBytes, l));
    return file;
}

Bytes WriteOldTable(const OldTable& table) {
    Bytes file = BuildOldDataFile(table);
    WriteFileBytes(table.Name + ".RWZ", file);
    return file;
}

Bytes SlotBytes(const Bytes& file, int32_t recordLength, int32_t slot) {
    const size_t at = static_cast<size_t>(recordLength) * static_cast<size_t>(slot);
    // A partly present slot counts as missing, so a loop over slots ends before trailing bytes.
    if (at + static_cast<size_t>(recordLength) > file.size()) return {};
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(recordLength)));
}

bool IsLiveSlot(const Bytes& slot) { return slot.size() >= 4 && I32At(slot, 0) == 0; }

FixedConversion GrowAndDropDeleted(int32_t newLength) {
    return [newLength](const Bytes& oldRecord, Bytes& newRecord) {
        if (!IsLiveSlot(oldRecord)) return false;
        // Zeroing first supplies the padding: from 447 to 500 bytes, 447 are copied and 53 stay
        // zero; from 447 to 400, the first 400 are kept.
        newRecord.assign(static_cast<size_t>(newLength), 0);
        std::copy_n(oldRecord.begin(), std::min<size_t>(oldRecord.size(), newRecord.size()), newRecord.begin());
        return true;
    };
}

engine::RecordConverter GrowAndDropDeletedConverter(int32_t oldLength, int32_t newLength) {
    return [oldLength, newLength](uint8_t* oldRecord, uint8_t* newRecord, uint16_t&) {
        // The pointers carry no length, so both lengths are captured, and a record shorter than
        // four bytes is tested only as far as it goes.
        for (int32_t i = 0; i < std::min(oldLength, 4); ++i)
            if (oldRecord[i] != 0) return false;
        const int32_t kept = std::min(oldLength, newLength);
        std::copy_n(oldRecord, kept, newRecord);
        std::fill(newRecord + kept, newRecord + newLength, uint8_t{0});
        return true;
    };
}

Bytes ExpectedFixedConversion(const Bytes& oldFile, int32_t oldLength, int32_t newLength,
                              const FixedConversion& convert) {
    Bytes records;
    int32_t kept = 0;
    for (int32_t s = 1;; ++s) {
        Bytes oldRecord = SlotBytes(oldFile, oldLength, s);
        // The walk is bounded by the file's length, not by HighestSlot in its header.
        if (oldRecord.empty()) break;
        Bytes newRecord;
        if (!convert(oldRecord, newRecord)) continue;
        newRecord.resize(static_cast<size_t>(newLength), 0);
        records.insert(records.end(), newRecord.begin(), newRecord.end());
        ++kept;
    }
    // The header is built after the loop because HighestSlot is the number of records kept: five
    // slots with 2 and 4 deleted give 3, in slots 1 to 3.
    Bytes file = HeaderSlot(newLength, -1, 0, kept, 0, 0);
    file.insert(file.end(), records.begin(), records.end());
    return file;
}

std::vector<Bytes> ChainSlots(int32_t slotLength, const Bytes& record, int32_t firstSlot) {
    std::vector<Bytes> slots;
    // The last 6 bytes of a slot hold the 2-byte count of record bytes and the 4-byte number of
    // the next slot. slotLength must be at least 8, or a continuation slot has no room for data
    // and the loop does not end.
    const size_t area = static_cast<size_t>(slotLength) - 6;
    size_t done = 0;
    int32_t number = firstSlot;
    while (done < record.size()) {
        Bytes slot(static_cast<size_t>(slotLength), 0);
        const size_t offset = slots.empty() ? 0 : 1;
        // The leading 1 makes a continuation slot's first word nonzero, so it does not look like
        // the start of a live record. It costs one data byte: with 32-byte slots, a 60-byte record
        // splits into 26, 25 and 9.
        if (offset == 1) slot[0] = 1;
        const size_t n = std::min(record.size() - done, area - offset);
        std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(done), n,
                    slot.begin() + static_cast<std::ptrdiff_t>(offset));
        done += n;
        PutU16(slot, area, static_cast<uint16_t>(n));
        // The link is the following slot's number, and 0 marks the last slot of the record.
        PutI32(slot, area + 2, done < record.size() ? number + 1 : 0);
        slots.push_back(slot);
        ++number;
    }
    return slots;
}

Bytes BuildVariableDataFile(int32_t slotLength, const std::vector<Bytes>& records) {
    Bytes body;
    int32_t next = 1;
    for (const Bytes& record : records) {
        // Passing next makes the links match the final positions: after a record of three slots,
        // the following one starts at slot 4. An empty record takes no slot.
        for (const Bytes& slot : ChainSlots(slotLength, record, next)) {
            body.insert(body.end(), slot.begin(), slot.end());
            ++next;
        }
    }
    Bytes file = HeaderSlot(slotLength, -1, 0, next - 1, 0, 0);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The length doubles as the slot number, so records of different lengths get different patterns
// even with the same seed.
Bytes PatternVariableRecord(uint16_t length, uint32_t seed) { return PatternRecord(length, length, seed); }

::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
    // The common part is compared first, so a file that is both shorter and different reports the
    // differing byte, with both sizes.
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            return ::testing::AssertionFailure()
                   << "first difference at byte " << i << ": expected " << int(expected[i]) << ", got "
                   << int(actual[i]) << " (sizes " << expected.size() << " and " << actual.size() << ")";
        }
    }
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes differ: expected " << expected.size() << ", got "
                                             << actual.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameFolder(const FolderImage& expected, const FolderImage& actual) {
    std::ostringstream problems;
    for (const auto& [name, bytes] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            problems << name << " missing; ";
            continue;
        }
        if (auto same = SameBytes(bytes, it->second); !same) problems << name << ": " << same.message() << "; ";
    }
    // The first pass looks only at expected names, so this one is needed to catch files left over
    // in the folder. Problems are collected so that one failure message names them all.
    for (const auto& [name, bytes] : actual)
        if (!expected.contains(name)) problems << name << " unexpected; ";
    if (problems.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problems.str();
}

}  // namespace testing_support
