// What the conversion's flushes cost: the utility's run (app::RunConversion) on an old-layout
// usda6 table of each size, timing every flush of a file or folder it makes.
//
//   flush_cost_bench [--sizes N,N,...] [--runs R] [--work DIR] [--foods FILE]
//
// Sizes as conversion_bench makes them (8,789: the real food list; others synthetic, seed 1).
// Each run converts a fresh copy of the table in DIR (default bench-work/flush) after sync.
// A flush is timed from the change the run made just before it (the OS layer's change recorder
// tells each change after it succeeded, and nothing else happens between that change and the
// flush but the flush itself and the open before a flush by name), so the sum is the time spent
// waiting for the disk. Then a second press on the converted table is timed: it only judges
// the files (data file scan, both indexes checked) and finds the table finished. Prints per
// size the medians of the whole run, of its flushes, and of the second press.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "bench/bench_input.h"
#include "engine/os.h"
#include "engine/os_seam.h"

namespace {

using Clock = std::chrono::steady_clock;

struct FlushTimes {
    Clock::time_point Last = Clock::now();
    double Seconds = 0;
    int Flushes = 0;
};

void Note(const engine::OsChange& change, void* context) {
    auto* times = static_cast<FlushTimes*>(context);
    const Clock::time_point now = Clock::now();
    if (change.Kind == engine::OsChangeKind::Flush || change.Kind == engine::OsChangeKind::FlushFolder) {
        times->Seconds += std::chrono::duration<double>(now - times->Last).count();
        ++times->Flushes;
    }
    times->Last = now;
}

struct Silent : app::ConversionView {
    void SetLabel(int, std::string_view) override {}
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> sizes{bench::SampleSize, 1000000};
    int runs = 3;
    std::string work = "bench-work/flush";
    std::string foodsPath = SAMPLE_FOODS_TSV;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--sizes") {
            sizes.clear();
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoull(n));
        } else if (arg == "--runs") {
            runs = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--work") {
            work = value;
        } else if (arg == "--foods") {
            foodsPath = value;
        } else {
            std::fprintf(stderr, "usage: flush_cost_bench [--sizes N,N,...] [--runs R] [--work DIR] [--foods FILE]\n");
            return 2;
        }
    }
    std::vector<sample::Food> foods;
    std::string error;
    if (!sample::ReadFoods(foodsPath, foods, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::filesystem::path folder = std::filesystem::absolute(work);
    const std::filesystem::path input = folder / "input";
    const std::filesystem::path run = folder / "run";
    std::printf("%10s %6s %12s %12s %9s %8s %16s\n", "slots", "runs", "run (s)", "flushes (s)", "share", "flushes",
                "2nd press (s)");
    for (uint64_t size : sizes) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(input);
        const bool made = size == bench::SampleSize ? bench::GenerateSampleTable(foods, input.string(), error)
                                                    : bench::GenerateSyntheticTable(foods, size, 1, input.string(), error);
        if (!made) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<double> totals, flushes, seconds;
        int flushCount = 0;
        for (int r = 0; r < runs; ++r) {
            std::filesystem::remove_all(run);
            std::filesystem::create_directories(run);
            std::filesystem::copy_file(input / "usda6.RWZ", run / "usda6.RWZ");
            sync();
            const std::filesystem::path previous = std::filesystem::current_path();
            std::filesystem::current_path(run);
            FlushTimes times;
            engine::SetOsChangeRecorder(&Note, &times);
            Silent view;
            const Clock::time_point start = Clock::now();
            const bool converted = app::RunConversion(view);
            totals.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            engine::SetOsChangeRecorder(nullptr, nullptr);
            const Clock::time_point again = Clock::now();
            const bool finished = converted && app::RunConversion(view);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - again).count());
            std::filesystem::current_path(previous);
            if (!converted || !finished) {
                std::fprintf(stderr, "the conversion of %llu slots failed\n", static_cast<unsigned long long>(size));
                return 1;
            }
            flushes.push_back(times.Seconds);
            flushCount = times.Flushes;
        }
        const double total = Median(totals), flush = Median(flushes);
        std::printf("%10llu %6d %12.3f %12.3f %8.1f%% %8d %16.3f\n", static_cast<unsigned long long>(size), runs, total,
                    flush, 100.0 * flush / total, flushCount, Median(seconds));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
