// Builds the sample usda6 table from the food list.
//   1. Read the list: skip the '#' header line; split each line at its two tabs.
//   2. Plan the slots: the foods in order; after food `at` a duplicate of an earlier food;
//      deleted slots before chosen foods (and at the very end), holding a copy of a food.
//   3. Through the engine: CreateTable with 447-byte records and no keys, OpenTable, AddRecord
//      for every planned slot, then DeleteRecord for the deleted ones in ascending order (the
//      free chain then starts at the last of them), CloseTable (writes the data header).
#include "tools/sample_data.h"

#include <algorithm>
#include <fstream>

#include "engine/engine.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace sample {
namespace {

constexpr size_t NdbOffset = 4;
constexpr size_t ShortDescriptionOffset = 10;
constexpr size_t LongDescriptionOffset = 71;
constexpr size_t ShortStringMax = 255;
constexpr int32_t EnginePageBuffers = 16;

void PutShortString(OldRecord& record, size_t offset, std::string_view text) {
    const size_t n = std::min(text.size(), ShortStringMax);
    record[offset] = static_cast<uint8_t>(n);
    std::copy_n(text.begin(), n, record.begin() + static_cast<std::ptrdiff_t>(offset + 1));
}

// Deterministic filler: xorshift32 seeded with the FNV-1a hash of the NDB number.
uint32_t FillerSeed(std::string_view ndb) {
    uint32_t hash = 2166136261u;
    for (char c : ndb) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    return hash == 0 ? 1u : hash;
}

uint8_t NextFillerByte(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 24);
}

bool SplitFoodLine(const std::string& line, Food& food) {
    const size_t first = line.find('\t');
    if (first == std::string::npos) return false;
    const size_t second = line.find('\t', first + 1);
    if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos) return false;
    food.NdbNumber = line.substr(0, first);
    food.ShortDescription = line.substr(first + 1, second - first - 1);
    food.LongDescription = line.substr(second + 1);
    return !food.NdbNumber.empty() && food.NdbNumber.size() <= NdbNumberMax &&
           food.ShortDescription.size() <= ShortDescriptionMax;
}

std::string EngineFailure(std::string_view what) {
    return std::string(what) + " failed with engine code " + std::to_string(engine::StatusCode);
}

}  // namespace

bool ReadFoods(const std::string& path, std::vector<Food>& foods, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    foods.clear();
    std::string line;
    size_t lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lineNumber == 1 && !line.empty() && line.front() == '#') continue;
        if (line.empty()) continue;
        Food food;
        if (!SplitFoodLine(line, food)) {
            error = path + ":" + std::to_string(lineNumber) +
                    ": expected ndb_no (1-5 chars), short_desc (up to 60 chars), long_desc separated by tabs";
            return false;
        }
        foods.push_back(std::move(food));
    }
    return true;
}

std::vector<PlannedSlot> PlanSlots(size_t foodCount, const SampleOptions& options) {
    const size_t n = foodCount;
    std::vector<PlannedSlot> slots;
    if (n == 0) return slots;
    // Deleted slot k sits before food deletedBefore[k] (n = after the last food).
    std::vector<size_t> deletedBefore;
    for (size_t k = 0; k < options.Deleted; ++k)
        deletedBefore.push_back(options.Deleted == 1 ? n / 2 : k * n / (options.Deleted - 1));
    // Duplicate u sits after food duplicateAfter[u] and repeats a food up to three places earlier.
    std::vector<size_t> duplicateAfter;
    for (size_t u = 0; u < options.Duplicates; ++u)
        duplicateAfter.push_back(std::min(n - 1, (2 * u + 1) * n / (2 * options.Duplicates)));

    auto emitDeletedBefore = [&](size_t position) {
        for (size_t p : deletedBefore)
            if (p == position) slots.push_back({SlotKind::Deleted, std::min(p, n - 1)});
    };
    for (size_t i = 0; i < n; ++i) {
        emitDeletedBefore(i);
        slots.push_back({SlotKind::Food, i});
        for (size_t at : duplicateAfter)
            if (at == i) slots.push_back({SlotKind::Duplicate, at >= 3 ? at - 3 : 0});
    }
    emitDeletedBefore(n);
    return slots;
}

OldRecord MakeOldRecord(const Food& food) {
    OldRecord record{};
    PutShortString(record, NdbOffset, std::string_view(food.NdbNumber).substr(0, NdbNumberMax));
    PutShortString(record, ShortDescriptionOffset, std::string_view(food.ShortDescription).substr(0, ShortDescriptionMax));
    PutShortString(record, LongDescriptionOffset, food.LongDescription);
    uint32_t state = FillerSeed(food.NdbNumber);
    const size_t fillerStart = LongDescriptionOffset + 1 + record[LongDescriptionOffset];
    for (size_t i = fillerStart; i < OldRecordSize; ++i) record[i] = NextFillerByte(state);
    return record;
}

bool WriteOldTable(std::string_view tableName, const std::vector<Food>& foods, const SampleOptions& options,
                   std::string& error) {
    if (foods.empty() && (options.Deleted > 0 || options.Duplicates > 0)) {
        error = "deleted slots and duplicates need at least one food";
        return false;
    }
    const std::vector<PlannedSlot> slots = PlanSlots(foods.size(), options);
    if (engine::InitEngine(0, EnginePageBuffers) == 0) {
        error = EngineFailure("starting the engine");
        return false;
    }
    engine::TableHandle* table = nullptr;
    engine::CreateTable(tableName, static_cast<int32_t>(OldRecordSize), 0, engine::KeyDefinitions{});
    if (engine::StatusOk) engine::OpenTable(table, tableName, engine::OpenWritable);
    if (!engine::StatusOk) error = EngineFailure("creating the table");

    for (size_t i = 0; error.empty() && i < slots.size(); ++i) {
        const OldRecord record = MakeOldRecord(foods[slots[i].FoodIndex]);
        int32_t recordNumber = 0;
        engine::AddRecord(*table, recordNumber, record);
        if (!engine::StatusOk) error = EngineFailure("adding record " + std::to_string(i + 1));
    }
    for (size_t i = 0; error.empty() && i < slots.size(); ++i) {
        if (slots[i].Kind != SlotKind::Deleted) continue;
        engine::DeleteRecord(table, static_cast<int32_t>(i + 1));
        if (!engine::StatusOk) error = EngineFailure("deleting record " + std::to_string(i + 1));
    }
    if (table != nullptr) {
        engine::CloseTable(table);
        if (!engine::StatusOk && error.empty()) error = EngineFailure("closing the table");
    }
    engine::ExitEngine();
    return error.empty();
}

}  // namespace sample
