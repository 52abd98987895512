// Reindex benchmark: rebuilds the two nutrient indexes of tables of several sizes, with one
// record in a hundred repeating an earlier key 2, and prints the time, the OS calls made and
// the file sizes. Runs in a fresh folder under the system temp folder.
//
//   build/bench/reindex_bench [records...]      (default: 8789 50000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "maintenance/reindex.h"

namespace {

// Length of the header slot and of each record slot, so record r starts at byte r * 550.
constexpr int RecordLength = 550;

// Low byte first: 550 (0x226) is stored as 26 02 00 00. The unsigned cast makes -1 four FF bytes.
void PutI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// The length goes into one byte, so the text must stay under 256 characters. The bytes after it
// keep their zeros.
void PutShortString(std::vector<uint8_t>& b, size_t at, const std::string& s) {
    b[at] = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) b[at + 1 + i] = static_cast<uint8_t>(s[i]);
}

// Records in random key order, as a real table holds them; every hundredth repeats an earlier
// number and is refused.
void WriteTable(const std::string& name, int records) {
    // Slot 0 is the header, hence records + 1: 8789 records make 8790 * 550 = 4,834,500 bytes. The
    // first four bytes of each record slot stay zero.
    std::vector<uint8_t> file(static_cast<size_t>(records + 1) * RecordLength, 0);
    PutI32(file, 0, -1);
    PutI32(file, 8, records);
    PutI32(file, 12, RecordLength);
    PutI32(file, 16, 2);
    // The fixed seed gives the same table on each run of one build, so timings can be compared.
    std::mt19937 random(42);
    std::vector<int> numbers(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) numbers[static_cast<size_t>(i)] = 10000 + i;
    std::shuffle(numbers.begin(), numbers.end(), random);
    for (int r = 1; r <= records; ++r) {
        size_t at = static_cast<size_t>(r) * RecordLength;
        int number = numbers[static_cast<size_t>(r - 1)];
        // Record 100 takes numbers[50], the number record 51 already holds. Index r / 2 always
        // belongs to an earlier record that is not itself a hundredth.
        if (r % 100 == 0) number = numbers[static_cast<size_t>(r / 2)];
        // At most five digits: with the length byte they fill bytes 4 to 9 and end just before key
        // 1 at 10.
        PutShortString(file, at + 4, std::to_string(number % 100000));
        // Only 5000 texts exist, so the default sizes necessarily repeat key 1.
        PutShortString(file, at + 10, "Food description " + std::to_string(random() % 5000) + ", raw");
    }
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

// Reads the fields WriteTable filled; any key number but 1 selects the one at offset 4.
void NutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    size_t at = keyNumber == 1 ? 10 : 4;
    key.Assign(std::string_view(reinterpret_cast<const char*>(record + at + 1), std::min<size_t>(record[at], 100)));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {8789, 50000};

    auto folder = std::filesystem::temp_directory_path() / ("reindex-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    // The table is named without a folder, so its files land in the working directory.
    std::filesystem::current_path(folder);

    engine::KeyDefinitions keys{};
    keys[0] = {60, 1};
    keys[1] = {5, 0};
    std::printf("%10s %10s %12s %8s %8s %12s %10s\n", "records", "ms", "records/s", "reads", "writes", "index bytes",
                "msg bytes");
    for (int records : sizes) {
        WriteTable("usda6.RWZ", records);
        engine::InitEngine(0, 16);
        // Reset after the engine starts, so the counts leave out its start.
        engine::ResetOsCounters();
        bool written = false;
        auto start = std::chrono::steady_clock::now();
        engine::ReindexTable("usda6", {.KeyCount = 2, .Keys = keys, .Builder = NutrientKey, .DeleteFailedRecords = true},
                             written);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Status and counters are taken before ExitEngine, which reports through the same status.
        bool ok = engine::StatusOk;
        int code = engine::StatusCode;
        uint64_t reads = engine::OsCallCount(engine::OsCall::Read);
        uint64_t writes = engine::OsCallCount(engine::OsCall::Write);
        engine::ExitEngine();
        if (!ok) {
            std::printf("%10d failed with %d\n", records, code);
            continue;
        }
        // The rate counts refused records too: 8789 in 50 ms prints 175780. The message file is
        // measured only when one was written, since file_size throws on a missing file.
        std::printf("%10d %10.1f %12.0f %8llu %8llu %12llu %10llu\n", records, ms, records / (ms / 1000.0),
                    static_cast<unsigned long long>(reads), static_cast<unsigned long long>(writes),
                    static_cast<unsigned long long>(std::filesystem::file_size("usda6.IX")),
                    static_cast<unsigned long long>(written ? std::filesystem::file_size("usda6.MSG") : 0));
    }
    // Steps out of the folder before it is removed.
    std::filesystem::current_path(folder.parent_path());
    std::filesystem::remove_all(folder);
    return 0;
}
