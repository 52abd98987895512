// Key insertion throughput: 1,000,000 AddKey calls of 60-byte keys into one index, in random and
// in ascending order, with a pool of 16 frames (the conversion utility's size). Reports keys per
// second and the OS reads and writes per insert (OsCallCount), then the close (which writes the
// remaining dirty pages) and the shape of the tree.
//
// Usage: btree_bench [count] [frames]     (defaults 1000000 and 16)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

// Excludes the terminator: buffers are one byte longer, and the index gets exactly these 60 bytes.
constexpr int KeyLength = 60;

// "key-" + 12 digits + filler to 60 bytes: sorts as the number.
void MakeKey(int64_t n, char (&key)[KeyLength + 1]) {
    // 4 + 12 + 1 + 43 characters make 60, and snprintf's terminator fills the 61st byte. The zero
    // padding is what makes byte order equal numeric order: 9 gives key-000000000009, which sorts
    // before key-000000000010.
    std::snprintf(key, sizeof key, "key-%012lld-%043d", static_cast<long long>(n), 0);
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Engine and table are set up anew for each order, so the second run gains nothing from pages the
// first left in the pool. False means that set-up or an insert failed; an unsound tree shows only
// in the printed line.
bool RunOrder(const char* label, const std::vector<int64_t>& order, int frames) {
    if (InitEngine(0, frames) == 0) return false;
    KeyDefinitions keys{};
    keys[0] = {KeyLength, 0};
    const std::string name = std::string("bench_") + label;
    CreateTable(name, 32, 1, keys);
    TableHandle* table = nullptr;
    if (StatusOk) OpenTable(table, name, OpenWritable);
    if (!StatusOk) {
        std::fprintf(stderr, "%s: cannot create/open the table (%d)\n", label, StatusCode);
        return false;
    }
    char key[KeyLength + 1];
    // Reset after the table is created and opened, so that their OS calls stay out of the
    // per-insert figures.
    ResetOsCounters();
    const auto start = Clock::now();
    for (int64_t n : order) {
        MakeKey(n, key);
        // Only the index is filled, no record is stored. Numbers run from 1 for n = 0 up to the
        // count, which must therefore fit in an int32_t.
        AddKey(table, 1, static_cast<int32_t>(n + 1), std::string_view(key, KeyLength));
        if (!StatusOk) {
            std::fprintf(stderr, "%s: AddKey failed with %d\n", label, StatusCode);
            return false;
        }
    }
    const auto inserted = Clock::now();
    // Taken before the second reset, which clears them to count the close by itself.
    const double reads = static_cast<double>(OsCallCount(OsCall::Read));
    const double writes = static_cast<double>(OsCallCount(OsCall::Write));
    ResetOsCounters();
    const auto closing = Clock::now();
    CloseTable(table);
    const auto closed = Clock::now();
    const uint64_t closeWrites = OsCallCount(OsCall::Write);
    IndexCheckResult check;
    // Reopened after the timing and the write count are taken, so the check disturbs neither.
    OpenTable(table, name, OpenReadOnly);
    if (StatusOk) {
        check = CheckIndex(*table, 1);
        CloseTable(table);
    }
    const double count = static_cast<double>(order.size());
    const double insertSeconds = Seconds(start, inserted);
    std::printf("%-9s %9.0f keys/s  %.3f s  reads/insert %.3f  writes/insert %.3f  close %.3f s (%llu writes)\n",
                label, count / insertSeconds, insertSeconds, reads / count, writes / count, Seconds(closing, closed),
                static_cast<unsigned long long>(closeWrites));
    // Fill is measured against 62 entries per page: 1,000,000 entries on 20,000 pages give 80.6%.
    // With no pages it prints 0 instead of dividing by zero.
    std::printf("          tree: %s, depth %d, %d pages, fill %.1f%%\n", check.Sound ? "sound" : check.Problem.c_str(),
                check.Depth, check.TreePages,
                check.TreePages ? 100.0 * static_cast<double>(check.Entries) / (62.0 * check.TreePages) : 0.0);
    DeleteTable(name);
    ExitEngine();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 16;
    const auto folder = std::filesystem::temp_directory_path() / ("btree_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The table names carry no folder, so the process moves into one of its own, named by process
    // id to keep simultaneous runs apart.
    std::filesystem::current_path(folder);

    std::vector<int64_t> ascending(static_cast<size_t>(count));
    std::iota(ascending.begin(), ascending.end(), 0);
    std::vector<int64_t> random = ascending;
    // The fixed seed gives repeated runs of one build the same insertion order.
    std::shuffle(random.begin(), random.end(), std::mt19937_64(42));
    std::printf("%lld inserts of %d-byte keys, %d frames\n", static_cast<long long>(count), KeyLength, frames);
    // A failed random run skips the ascending one.
    const bool ok = RunOrder("random", random, frames) && RunOrder("ascending", ascending, frames);

    // Step out before the folder is removed, as it is still the working directory.
    std::filesystem::current_path(folder.parent_path());
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
