/*
 * Lays out data files byte by byte for tests, then parses data and index files straight from disk
 * so that a table can be judged without the engine's own readers. A DataFileSpec is turned into
 * bytes and stored. On the way back, LiveRecords collects the records in use, ReadIndexEntries
 * works out the page geometry and lets TreeWalk gather the entries, and CrossCheckIndexes matches
 * the two sets. CheckAllIndexes differs: it asks the engine, which must be started.
 */
#include "support/reindex_support.h"

#include <algorithm>
#include <set>

#include "engine/index_check.h"

namespace reindex_support {

using testing_support::I32At;
using testing_support::ReadFileBytes;
using testing_support::U16At;

namespace {

// The unsigned copy keeps the shifts well defined for negative values: -1 is stored as FF FF FF
// FF. A buffer that is too short throws.
void PutI32(Bytes& b, size_t at, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(u >> (8 * i));
}

void PutU16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void PutShortString(Bytes& b, size_t at, std::string_view s) {
    b.at(at) = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) b.at(at + 1 + i) = static_cast<uint8_t>(s[i]);
}

std::string Describe(int32_t record, uint16_t keyNumber) {
    return "record " + std::to_string(record) + ", key " + std::to_string(keyNumber) + ": ";
}

}  // namespace

// The extra slot in front is the header, so Records[0] lands at offset RecordLength. Short records
// are padded with zeros, long ones cut. RecordLength must be at least 21 for the header to fit
// slot 0.
Bytes DataFileBytes(const DataFileSpec& spec) {
    const auto length = static_cast<size_t>(spec.RecordLength);
    Bytes file((spec.Records.size() + 1) * length, 0);
    for (size_t k = 0; k < spec.Records.size(); ++k) {
        const Bytes& record = spec.Records[k];
        std::copy_n(record.begin(), std::min(record.size(), length), file.begin() + (k + 1) * length);
    }
    // Links are written after the records because each replaces the first four bytes of its slot.
    // Deleted {3, 7} puts -1 in slot 3 and 3 in slot 7; the header gets head 7 and count 2.
    int32_t head = -1;
    for (int32_t slot : spec.Deleted) {
        PutI32(file, static_cast<size_t>(slot) * length, head);
        head = slot;
    }
    PutI32(file, 0, head);
    PutI32(file, 4, static_cast<int32_t>(spec.Deleted.size()));
    PutI32(file, 8, static_cast<int32_t>(spec.Records.size()));
    PutI32(file, 12, spec.RecordLength);
    PutI32(file, 16, spec.KeyCount);
    file.at(20) = spec.InUse;
    return file;
}

void WriteDataFile(const std::string& name, const DataFileSpec& spec) {
    testing_support::WriteFileBytes(name, DataFileBytes(spec));
}

Bytes NutrientRecord(std::string_view number, std::string_view description, uint32_t seed) {
    Bytes record(NutrientLength, 0);
    PutShortString(record, 4, number.substr(0, 5));
    PutShortString(record, 10, description.substr(0, OldNutrientLength - 11));
    // Filler that a text-mode writer would mangle: every byte value occurs, CR and LF included.
    for (size_t i = 11 + std::min<size_t>(description.size(), OldNutrientLength - 11); i < OldNutrientLength; ++i)
        record[i] = static_cast<uint8_t>(seed * 131u + i * 7u);
    return record;
}

engine::KeyDefinitions NutrientKeys() {
    engine::KeyDefinitions keys{};
    keys[0] = {60, 1};
    keys[1] = {5, 0};
    return keys;
}

void NutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    size_t at;
    if (keyNumber == 1)
        at = 10;
    else if (keyNumber == 2)
        at = 4;
    else
        return;
    // The limit is 100, not the key's own length of 60 or 5. The record must be readable for up to
    // 111 bytes: offset 10, the length byte and 100 characters.
    size_t n = std::min<size_t>(record[at], 100);
    key.Assign(std::string_view(reinterpret_cast<const char*>(record + at + 1), n));
}

// The returned spec holds the rows as built; in the file, the first four bytes of a deleted slot
// carry its chain link instead, so byte comparisons must allow for that.
DataFileSpec WriteNutrientTable(const std::string& dataFile, const std::vector<NutrientRow>& rows,
                                std::vector<int32_t> deleted, int32_t keyCount, uint8_t inUse) {
    DataFileSpec spec;
    spec.RecordLength = NutrientLength;
    for (size_t i = 0; i < rows.size(); ++i)
        spec.Records.push_back(NutrientRecord(rows[i].Number, rows[i].Description, static_cast<uint32_t>(i + 1)));
    spec.Deleted = std::move(deleted);
    spec.KeyCount = keyCount;
    spec.InUse = inUse;
    WriteDataFile(dataFile, spec);
    return spec;
}

// A slot holds payload from the front, the payload size at slotLength - 6 and the next slot at
// slotLength - 4, where 0 ends the chain. With 20-byte slots, a 30-byte record at slot 1 splits
// into 14, 13 and 3 bytes with links 2, 3 and 0. slotLength must exceed 7, or continuation slots
// have no room.
std::vector<Bytes> ChainSlots(int32_t slotLength, const std::vector<Bytes>& records, int32_t firstSlot) {
    const auto length = static_cast<size_t>(slotLength);
    std::vector<Bytes> slots;
    int32_t next = firstSlot;
    for (const Bytes& record : records) {
        size_t done = 0;
        bool first = true;
        do {
            Bytes slot(length, 0);
            size_t offset = first ? 0 : 1;
            // The leading 1 makes the first four bytes nonzero, so LiveRecords does not take a
            // continuation slot for the start of a record.
            if (!first) slot[0] = 1;
            size_t room = length - 6 - offset;
            size_t n = std::min(room, record.size() - done);
            std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(done), n, slot.begin() + static_cast<std::ptrdiff_t>(offset));
            done += n;
            ++next;
            PutU16(slot, length - 6, static_cast<uint16_t>(n));
            PutI32(slot, length - 4, done < record.size() ? next : 0);
            slots.push_back(std::move(slot));
            first = false;
        } while (done < record.size());
    }
    return slots;
}

// Slots are counted from the file size, not from the header, and a partial last slot is ignored. A
// missing file, a short one or a slot size below 21 gives an empty list, just like a table without
// records.
std::vector<LiveRecord> LiveRecords(const std::string& dataFile, bool variable) {
    Bytes file = ReadFileBytes(dataFile);
    std::vector<LiveRecord> live;
    if (file.size() < DataHeaderSize) return live;
    const int32_t length = I32At(file, 12);
    if (length < DataHeaderSize) return live;
    const auto slotCount = static_cast<int32_t>(file.size() / static_cast<size_t>(length));
    auto slotAt = [&](int32_t slot) { return static_cast<size_t>(slot) * static_cast<size_t>(length); };
    for (int32_t slot = 1; slot < slotCount; ++slot) {
        // A free slot has -1 or a slot number here and a continuation slot starts with 1, so zero
        // marks the start of a record.
        if (I32At(file, slotAt(slot)) != 0) continue;
        if (!variable) {
            live.push_back({slot, Bytes(file.begin() + static_cast<std::ptrdiff_t>(slotAt(slot)),
                                        file.begin() + static_cast<std::ptrdiff_t>(slotAt(slot) + length))});
            continue;
        }
        Bytes record;
        bool broken = false;
        int32_t at = slot;
        for (int32_t steps = 0;; ++steps) {
            // A chain has at most slotCount - 1 different slots, so the step limit ends one that
            // loops back on itself.
            if (at < 1 || at >= slotCount || steps >= slotCount) {
                broken = true;
                break;
            }
            size_t base = slotAt(at);
            size_t n = U16At(file, base + length - 6);
            size_t offset = at == slot ? 0 : 1;
            // The first slot of a chain has one payload byte more than the others: with 30-byte
            // slots the limits are 24 and 23. A larger count would pull in the size and link
            // fields.
            if (n > static_cast<size_t>(length) - 6 - offset) {
                broken = true;
                break;
            }
            record.insert(record.end(), file.begin() + static_cast<std::ptrdiff_t>(base + offset),
                          file.begin() + static_cast<std::ptrdiff_t>(base + offset + n));
            int32_t next = I32At(file, base + length - 4);
            if (next == 0) break;
            at = next;
        }
        // A zeroed slot looks like a record start but has size 0, so it is dropped here.
        if (!broken && !record.empty()) live.push_back({slot, std::move(record)});
    }
    return live;
}

namespace {

// Each row of the index file holds one slot per key, side by side: row 0 the key headers, row p
// page p of every key. HeaderOffset is where this key's slot begins within a row.
struct KeyGeometry {
    size_t HeaderOffset = 0;
    int32_t SlotSize = 0;
    int ItemsPerPage = 62;
    int KeyLength = 0;
};

// Collects one key's entries by recursion. The first problem stops the walk and leaves Entries
// partial. The file bytes and the result are held by reference and must outlive the walk.
class TreeWalk {
public:
    TreeWalk(const Bytes& file, size_t rowSize, const KeyGeometry& key, int32_t highestSlot, bool duplicates,
             IndexEntries& out)
        : file_(file), rowSize_(rowSize), key_(key), highest_(highestSlot), duplicates_(duplicates), out_(out) {}

    // A page holds the item count at 0, the leftmost child at 2 and items from 6. An item holds
    // the record number at 0, a child page at 4, the key length at 8 and the text from 9. Visiting
    // the left child first, then each item followed by its child, yields the entries in key order.
    void Page(int32_t page, int depth) {
        if (!out_.Problem.empty()) return;
        if (page < 1 || page > highest_) return Problem("page " + std::to_string(page) + " outside 1.." + std::to_string(highest_));
        if (depth > 40) return Problem("tree deeper than 40 levels");
        if (!visited_.insert(page).second) return Problem("page " + std::to_string(page) + " reached twice");
        size_t base = static_cast<size_t>(page) * rowSize_ + key_.HeaderOffset;
        size_t itemSize = static_cast<size_t>(key_.KeyLength) + 9;
        if (base + 6 > file_.size()) return Problem("page " + std::to_string(page) + " beyond the file");
        int count = U16At(file_, base);
        if (count < 1 || count > key_.ItemsPerPage) return Problem("page " + std::to_string(page) + " holds " + std::to_string(count) + " items");
        // Only the items in use must lie inside the file; together with the key length test this
        // keeps file_[item + 9] in bounds.
        if (base + 6 + count * itemSize > file_.size()) return Problem("page " + std::to_string(page) + " runs past the file");
        int32_t left = I32At(file_, base + 2);
        if (left != 0) Page(left, depth + 1);
        for (int i = 0; i < count && out_.Problem.empty(); ++i) {
            size_t item = base + 6 + static_cast<size_t>(i) * itemSize;
            size_t keyLength = file_.at(item + 8);
            if (keyLength > static_cast<size_t>(key_.KeyLength)) return Problem("key longer than the key length");
            IndexEntry entry{I32At(file_, item), std::string(reinterpret_cast<const char*>(&file_[item + 9]), keyLength)};
            Add(std::move(entry));
            int32_t child = I32At(file_, item + 4);
            // A leaf has no children at all, while an inner page has one on the left and one after
            // each item.
            if ((left == 0) != (child == 0)) return Problem("page " + std::to_string(page) + " mixes leaf and inner items");
            if (child != 0) Page(child, depth + 1);
        }
    }

private:
    void Problem(std::string text) {
        if (out_.Problem.empty()) out_.Problem = std::move(text);
    }
    void Add(IndexEntry entry) {
        if (!out_.Entries.empty()) {
            const IndexEntry& last = out_.Entries.back();
            // std::string compares as unsigned bytes, shorter prefix first: the index order.
            int order = last.Key.compare(entry.Key);
            // With duplicates allowed, key A for record 3 and then for record 7 passes, but not
            // the reverse. Without duplicates, an equal key is itself a problem.
            bool ascending = order < 0 || (order == 0 && duplicates_ && last.Record < entry.Record);
            if (!ascending) Problem("entries out of order at record " + std::to_string(entry.Record));
        }
        out_.Entries.push_back(std::move(entry));
    }

    const Bytes& file_;
    size_t rowSize_;
    KeyGeometry key_;
    int32_t highest_;
    bool duplicates_;
    IndexEntries& out_;
    std::set<int32_t> visited_;
};

}  // namespace

IndexEntries ReadIndexEntries(const std::string& indexFile, int keyCount, uint16_t keyNumber) {
    IndexEntries result;
    Bytes file = ReadFileBytes(indexFile);
    if (keyNumber < 1 || keyNumber > keyCount) {
        result.Problem = "key number outside the key count";
        return result;
    }
    std::vector<KeyGeometry> keys;
    size_t offset = 0;
    // All key headers are read even when only key 1 is wanted, because the row size is the sum of
    // their slot sizes.
    for (int n = 1; n <= keyCount; ++n) {
        if (offset + 28 > file.size()) {
            result.Problem = "index file too short for key header " + std::to_string(n);
            return result;
        }
        KeyGeometry g;
        g.HeaderOffset = offset;
        g.SlotSize = I32At(file, offset + 12);
        uint16_t items = U16At(file, offset + 26);
        g.ItemsPerPage = items == 0 ? 62 : items;
        if (g.SlotSize < 6 || g.ItemsPerPage > 62 || (g.SlotSize - 6) % g.ItemsPerPage != 0) {
            result.Problem = "key header " + std::to_string(n) + " inconsistent";
            return result;
        }
        // A slot is 6 bytes plus, for each item, 9 bytes and the key text. Size 4284 with 62 items
        // gives 69 per item, so key length 60; size 874 gives 5. Those two keys make rows of 5158
        // bytes, and page 3 of key 2 starts at 15474 + 4284 = 19758.
        g.KeyLength = (g.SlotSize - 6) / g.ItemsPerPage - 9;
        if (g.KeyLength < 1 || g.KeyLength > 100) {
            result.Problem = "key header " + std::to_string(n) + " gives key length " + std::to_string(g.KeyLength);
            return result;
        }
        keys.push_back(g);
        offset += static_cast<size_t>(g.SlotSize);
    }
    const KeyGeometry& key = keys[keyNumber - 1];
    const size_t rowSize = offset;
    const int32_t root = I32At(file, key.HeaderOffset + 16);
    const int32_t highest = I32At(file, key.HeaderOffset + 8);
    const bool duplicates = file.at(key.HeaderOffset + 20) != 0;
    result.EntryCount = I32At(file, key.HeaderOffset + 22);
    // Root 0 means an empty tree and is no problem by itself; the caller still compares EntryCount
    // with the entries found.
    if (root != 0) TreeWalk(file, rowSize, key, highest, duplicates, result).Page(root, 1);
    return result;
}

std::string CrossCheckIndexes(const std::string& dataFile, const std::string& indexFile, uint16_t keyCount,
                              const engine::KeyBuilder& builder, bool variable, const AbsentFilter& absent) {
    std::vector<LiveRecord> live = LiveRecords(dataFile, variable);
    std::map<int32_t, const Bytes*> liveByNumber;
    for (const LiveRecord& r : live) liveByNumber[r.Number] = &r.Record;
    for (uint16_t k = 1; k <= keyCount; ++k) {
        IndexEntries index = ReadIndexEntries(indexFile, keyCount, k);
        if (!index.Problem.empty()) return "key " + std::to_string(k) + ": " + index.Problem;
        if (index.EntryCount != static_cast<int32_t>(index.Entries.size()))
            return "key " + std::to_string(k) + ": header counts " + std::to_string(index.EntryCount) +
                   " entries, the tree holds " + std::to_string(index.Entries.size());
        std::map<int32_t, std::vector<const std::string*>> byRecord;
        // This pass finds entries that name dead records; the pass over live records below finds
        // missing, repeated and wrong ones.
        for (const IndexEntry& e : index.Entries) {
            if (!liveByNumber.count(e.Record)) return Describe(e.Record, k) + "entry for a record that is not live";
            byRecord[e.Record].push_back(&e.Key);
        }
        for (const LiveRecord& r : live) {
            Bytes copy = r.Record;  // the builder sees a buffer at least one slot long
            // NutrientKey may read up to byte 110, so a short variable-length record would be
            // overrun without the padding.
            if (copy.size() < 128) copy.resize(128, 0);
            engine::KeyString expected;
            builder(copy.data(), k, expected);
            auto found = byRecord.find(r.Number);
            size_t count = found == byRecord.end() ? 0 : found->second.size();
            // An empty filter tests false and is not called, so by default each live record needs
            // its entry.
            if (absent && absent(r.Number, k, expected)) {
                if (count != 0) return Describe(r.Number, k) + "has an entry it should not have";
                continue;
            }
            if (count != 1) return Describe(r.Number, k) + std::to_string(count) + " entries instead of one";
            if (*found->second.front() != expected.View())
                return Describe(r.Number, k) + "entry key <" + *found->second.front() + "> instead of <" +
                       expected.Str() + ">";
        }
    }
    return "";
}

// The remaining keys are still checked after a problem, but only the first is reported. Once
// opened, the table is closed either way, and a failed close is reported only when no index
// problem was found.
std::string CheckAllIndexes(const std::string& tableName) {
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, tableName, engine::OpenReadOnly);
    if (!engine::StatusOk) return "OpenTable failed with " + std::to_string(engine::StatusCode);
    std::string problems;
    for (uint16_t k = 1; k <= table->KeyCount; ++k) {
        engine::IndexCheckResult check = engine::CheckIndex(*table, k);
        if (!check.Sound && problems.empty()) problems = "key " + std::to_string(k) + ": " + check.Problem;
    }
    engine::CloseTable(table);
    if (problems.empty() && !engine::StatusOk) problems = "CloseTable failed with " + std::to_string(engine::StatusCode);
    return problems;
}

}  // namespace reindex_support
