// Checkers that read what the engine wrote without its own code paths: the entries of a tree
// that passed the index check, the models of the keys, the data file's free chain, and files of
// variable-length records read as the batch operations read them (fuzz/harness_internal.h).
#include <algorithm>
#include <array>

#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "fuzz/harness_internal.h"
#include "maintenance/buffered_io.h"

namespace fuzz_harness::detail {

namespace {

// Record numbers of the model stay where the 32-bit differences of CompareEntries cannot wrap.
constexpr int32_t ModelRecordLimit = 1 << 30;

// ---- Tree entries ----

// Every entry of a tree that passed the index check, in order. False when a page cannot be read.
bool CollectEntries(TableHandle& table, uint16_t keyNumber, int32_t pageNumber, int depth, std::vector<Entry>& out) {
    if (depth > MaxTreeDepth) return false;
    const uint8_t* page = GetPage(table, pageNumber, keyNumber);
    if (page == nullptr) return false;
    const int count = std::min<int>(ItemCount(page), MaxItemsPerPage);
    const int32_t left = LeftChild(page);
    std::vector<std::pair<Entry, int32_t>> items;
    for (int i = 1; i <= count; ++i) {
        auto item = Item(page, i);
        size_t length = std::min<size_t>(item[ItemKey], MaxKeyLength);
        Entry entry{std::string(reinterpret_cast<const char*>(item.data() + ItemKey + 1), length),
                    GetI32(item, ItemRecordRef)};
        items.emplace_back(std::move(entry), GetI32(item, ItemChildPage));
    }
    if (left != 0 && !CollectEntries(table, keyNumber, left, depth + 1, out)) return false;
    for (auto& [entry, child] : items) {
        out.push_back(entry);
        if (child != 0 && !CollectEntries(table, keyNumber, child, depth + 1, out)) return false;
    }
    return true;
}

}  // namespace

// The tree's entries when it passes the index check; nothing otherwise.
std::optional<std::vector<Entry>> SoundEntries(TableHandle& table, uint16_t keyNumber) {
    IndexCheckResult check = CheckIndex(table, keyNumber);
    if (!check.Sound) return std::nullopt;
    std::vector<Entry> entries;
    ResetStatus();
    int32_t root = table.Headers[keyNumber].RootPage;
    if (root != 0 && !CollectEntries(table, keyNumber, root, 1, entries)) return std::nullopt;
    ResetStatus();
    std::sort(entries.begin(), entries.end());
    return entries;
}

// ---- Model of one key ----

namespace {

bool RecordsModelable(const std::vector<Entry>& entries) {
    return std::all_of(entries.begin(), entries.end(), [](const Entry& e) {
        return e.Record > -ModelRecordLimit && e.Record < ModelRecordLimit;
    });
}

}  // namespace

std::vector<KeyModel> TrackKeys(TableHandle& table) {
    std::vector<KeyModel> models(static_cast<size_t>(table.KeyCount) + 1);
    for (uint16_t k = 1; k <= table.KeyCount; ++k) {
        KeyModel& model = models[k];
        model.Duplicates = table.Headers[k].AllowDuplicates != 0;
        model.KeyLength = table.Headers[k].KeyLength;
        auto entries = SoundEntries(table, k);
        if (!entries || (model.Duplicates && !RecordsModelable(*entries))) continue;
        model.Tracked = true;
        model.Entries = std::move(*entries);
    }
    return models;
}

void CheckModels(Run& run, TableHandle& table, std::vector<KeyModel>& models, const char* when) {
    for (uint16_t k = 1; k < models.size() && k <= table.KeyCount; ++k) {
        KeyModel& model = models[k];
        if (!model.Tracked) continue;
        auto entries = SoundEntries(table, k);
        std::string where = std::string(" ") + when + ", key " + std::to_string(k);
        if (!run.Check(entries.has_value(), "a sound index no longer passes the check" + where + ": " +
                                                CheckIndex(table, k).Problem))
            return;
        if (!run.Check(*entries == model.Entries, "the index does not hold the model's entries" + where + " (" +
                                                      std::to_string(entries->size()) + " found, " +
                                                      std::to_string(model.Entries.size()) + " expected)"))
            return;
    }
}

// ---- Data free chain ----

// Walks the data file's free chain, at most HighestSlot links. True when it ends at -1 after
// exactly FreeCount slots, every link in range and no slot twice.
bool DataChainSound(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    int32_t link = data.FreeHead;
    int32_t count = 0;
    std::vector<bool> seen(static_cast<size_t>(std::min<int64_t>(data.HighestSlot, 1 << 20)) + 1, false);
    ResetStatus();
    while (link != -1) {
        if (link < 1 || link > data.HighestSlot || static_cast<size_t>(link) >= seen.size() || seen[link]) return false;
        seen[link] = true;
        ++count;
        std::array<uint8_t, 4> word{};
        FileReadAt(table.DataFile, SlotAddress(table, 0, link), word);
        if (!StatusOk) {
            ResetStatus();
            return false;
        }
        link = GetI32(word, 0);
    }
    return count == data.FreeCount;
}

int32_t SlotFirstWord(TableHandle& table, int32_t slot) {
    std::array<uint8_t, 4> word{};
    ResetStatus();
    FileReadAt(table.DataFile, SlotAddress(table, 0, slot), word);
    bool ok = StatusOk;
    ResetStatus();
    return ok ? GetI32(word, 0) : -1;
}

// Sound: every link in range, no slot twice, FreeCount links, ending at -1.
bool RawDataChainSound(const Bytes& file) {
    if (file.size() < 21) return false;
    const int32_t head = GetI32(file, 0), count = GetI32(file, 4), highest = GetI32(file, 8), length = GetI32(file, 12);
    if (length < 21 || highest < 0 || file.size() != (static_cast<uint64_t>(highest) + 1) * static_cast<uint64_t>(length))
        return false;
    std::vector<bool> seen(static_cast<size_t>(highest) + 1, false);
    int32_t link = head, walked = 0;
    while (link != -1) {
        if (link < 1 || link > highest || seen[static_cast<size_t>(link)]) return false;
        seen[static_cast<size_t>(link)] = true;
        ++walked;
        link = GetI32(file, static_cast<size_t>(link) * static_cast<size_t>(length));
    }
    return walked == count;
}

// ---- Variable-length records, as the batch operations read them ----

// Every record of a file of variable-length records, read the way the batch operations read
// them: broken chains and chains running past the end are skipped, a buffer too small is
// enlarged. Each call must move on, so the walk is bounded by the slots of the file; a walk that
// does not end is a violation. False when a read failed otherwise (the batch operation fails).
bool ReadVariableRecords(Run& run, EngineFile& file, uint16_t slotLength, uint16_t firstBufferSize,
                         std::vector<VariableRecord>& out) {
    const int64_t slots = FileSize(file) / std::max<uint16_t>(slotLength, 1) + 2;
    if (!StatusOk) return false;
    Bytes buffer(std::max<uint16_t>(firstBufferSize, 1));
    int32_t recordNumber = 0;
    for (int64_t calls = 0;; ++calls) {
        if (!run.Check(calls <= 2 * slots + 4, "ReadVariableRecord does not come to an end")) return false;
        const int32_t before = recordNumber;
        uint16_t length = 0;
        bool complete = false;
        ReadVariableRecord(file, slotLength, recordNumber, length, complete, static_cast<uint16_t>(buffer.size()),
                           buffer.data());
        if (!run.StatusConsistent("ReadVariableRecord")) return false;
        if (!StatusOk) {
            if (StatusCode != CodeBrokenChain && StatusCode != CodeShortRead) return false;
            if (!run.Check(recordNumber > before, CodeText("ReadVariableRecord failed without moving on"))) return false;
            continue;
        }
        if (!complete && length == 0) return true;
        if (!complete) {
            if (!run.Check(length > buffer.size() && recordNumber >= before,
                           "an incomplete record that the buffer could have held"))
                return false;
            buffer.resize(length);
            continue;
        }
        if (!run.Check(recordNumber > before && length <= buffer.size(), "a complete record that did not move on"))
            return false;
        out.push_back({recordNumber, Bytes(buffer.begin(), buffer.begin() + length)});
    }
}

bool ReadVariableFile(Run& run, const std::string& name, uint16_t slotLength, std::vector<VariableRecord>& out) {
    EngineFile file;
    SetFileName(file, name);
    FileOpen(file, true);
    if (!StatusOk) return false;
    bool read = ReadVariableRecords(run, file, slotLength, slotLength, out);
    {
        const KeepFirstFailure status(KeepFirstFailure::Steps::Ignored);
        FileClose(file);
    }
    return read;
}

}  // namespace fuzz_harness::detail
