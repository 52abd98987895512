// Conversion benchmark: the utility's conversion of an old-layout usda6 table (restructure from
// 447- to 550-byte records, then reindex of both keys) against SQLite doing the same job and
// against two floors of the machine.
//
//   conversion_bench [--sizes N,N,...] [--runs R] [--large-runs R] [--seed S] [--work DIR]
//                    [--foods FILE] [--smoke]
//
// For every size N (default 8789, 100000, 1000000; 8789 is the real food list, every other size
// a synthetic table, see bench_input.h) the input table is made once in DIR/input-N-S and then,
// R times (default 5; --large-runs, default 3, from 1,000,000 on), each contender runs in its
// own process on a fresh copy of it, after sync(2):
//   engine                  conversion_bench_child engine   (app::RunConversion, 16 page frames)
//   engine, reads by pread  conversion_bench_child engine-pread (the same, every read a system
//                           call: what mapped reads save, and the peak resident set without
//                           the mapped index pages, which the kernel counts in it)
//   SQLite durable 128 KiB  conversion_bench_sqlite 128 durable (rollback journal,
//                           synchronous=FULL, one transaction: like for like with the engine)
//   SQLite 128 KiB no sync  conversion_bench_sqlite 128         (journal and syncs off; reference)
//   SQLite default no sync  conversion_bench_sqlite             (the same, default cache)
//   copy floor              conversion_bench_child copy         (flushes its output, as the engine)
//   memory floor            conversion_bench_child memory
// Then one table of medians per size: wall time of the phases (restructure, key 1, key 2, total),
// the peak resident set of the process, OS reads and writes per slot (the engine's own count of
// its OS calls for the engine), the read and write system calls per slot (/proc/self/io, every
// contender alike), and the ratios the targets name. --smoke: one run of every contender on 2,000 synthetic slots in a temporary folder; the
// exit status tells whether every contender succeeded.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_input.h"
#include "bench/bench_report.h"
#include "tools/sample_data.h"

namespace fs = std::filesystem;

namespace {

struct Contender {
    const char* Label;
    const char* Program;
    std::vector<std::string> Arguments;
};

struct Options {
    std::vector<uint64_t> Sizes{bench::SampleSize, 100000, 1000000};
    int Runs = 5;
    int LargeRuns = 3;
    uint64_t Seed = 1;
    std::string Work;
    std::string Foods = SAMPLE_FOODS_TSV;
    bool Smoke = false;
};

std::vector<Contender> Contenders() {
    return {
        {"engine (16 frames)", "conversion_bench_child", {"engine"}},
        {"engine, reads by pread", "conversion_bench_child", {"engine-pread"}},
        {"SQLite durable 128 KiB", "conversion_bench_sqlite", {"128", "durable"}},
        {"SQLite 128 KiB no sync", "conversion_bench_sqlite", {"128"}},
        {"SQLite default no sync", "conversion_bench_sqlite", {}},
        {"copy floor", "conversion_bench_child", {"copy"}},
        {"memory floor", "conversion_bench_child", {"memory"}},
    };
}
enum { Engine, EnginePread, SqliteDurable, Sqlite128, SqliteDefault, CopyFloor, MemoryFloor };

int Usage() {
    std::fprintf(stderr,
                 "usage: conversion_bench [--sizes N,N,...] [--runs R] [--large-runs R] [--seed S] [--work DIR]\n"
                 "                        [--foods FILE] [--smoke]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            o.Smoke = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--sizes") {
            o.Sizes.clear();
            size_t at = 0;
            while (at <= value.size()) {
                const size_t comma = std::min(value.find(',', at), value.size());
                o.Sizes.push_back(std::strtoull(value.substr(at, comma - at).c_str(), nullptr, 10));
                at = comma + 1;
            }
        } else if (arg == "--runs") {
            o.Runs = std::atoi(value.c_str());
        } else if (arg == "--large-runs") {
            o.LargeRuns = std::atoi(value.c_str());
        } else if (arg == "--seed") {
            o.Seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--work") {
            o.Work = value;
        } else if (arg == "--foods") {
            o.Foods = value;
        } else {
            return false;
        }
    }
    return o.Runs > 0 && o.LargeRuns > 0 && !o.Sizes.empty();
}

// Runs one contender in `folder`; its report line comes back through a pipe.
bool RunContender(const fs::path& programs, const Contender& c, const fs::path& folder, bench::Report& report) {
    int out[2];
    if (pipe(out) != 0) return false;
    const std::string program = (programs / c.Program).string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : c.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(folder.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return bench::ParseReport(text, report) && WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.Ok;
}

bool PrepareInput(const Options& o, const std::vector<sample::Food>& foods, uint64_t size, const fs::path& folder) {
    const fs::path done = folder / "complete";
    if (fs::exists(done)) return true;
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string error;
    std::printf("making the %llu-slot input in %s ...\n", static_cast<unsigned long long>(size), folder.c_str());
    std::fflush(stdout);
    const bool ok = size == bench::SampleSize && !o.Smoke
                        ? bench::GenerateSampleTable(foods, folder.string(), error)
                        : bench::GenerateSyntheticTable(foods, size, o.Seed, folder.string(), error);
    if (!ok) {
        std::fprintf(stderr, "conversion_bench: %s\n", error.c_str());
        return false;
    }
    FILE* f = std::fopen(done.c_str(), "w");
    if (f != nullptr) std::fclose(f);
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
    double Restructure = 0, Key1 = 0, Key2 = 0, Total = 0, RssMib = 0, ReadsPerSlot = 0, WritesPerSlot = 0;
    double SystemCallsPerSlot = 0;  // read and write system calls
    uint64_t Slots = 0;
    bool Ok = false;
};

Summary Summarise(const std::vector<bench::Report>& runs) {
    Summary s;
    if (runs.empty()) return s;
    std::vector<double> a, b, c, d, e, f, g, h;
    for (const bench::Report& r : runs) {
        const double slots = r.Slots > 0 ? static_cast<double>(r.Slots) : 1;
        a.push_back(r.Restructure);
        b.push_back(r.Key1);
        c.push_back(r.Key2);
        d.push_back(r.Total);
        e.push_back(static_cast<double>(r.RssKib) / 1024);
        f.push_back(static_cast<double>(r.Reads) / slots);
        g.push_back(static_cast<double>(r.Writes) / slots);
        h.push_back(static_cast<double>(r.SystemReads + r.SystemWrites) / slots);
    }
    s = {Median(a), Median(b), Median(c), Median(d), Median(e), Median(f), Median(g), Median(h), runs.front().Slots, true};
    return s;
}

void PrintTable(uint64_t size, int runs, const std::vector<Contender>& contenders, const std::vector<Summary>& s) {
    std::printf("\nN = %llu (%llu slots after the header), medians of %d run%s\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(s[Engine].Slots), runs, runs == 1 ? "" : "s");
    std::printf("%-22s %11s %9s %9s %9s %10s %10s %10s %13s\n", "contender", "restructure", "key 1", "key 2", "total",
                "peak RSS", "reads/slot", "writes/slot", "syscalls/slot");
    for (size_t i = 0; i < contenders.size(); ++i) {
        if (!s[i].Ok) {
            std::printf("%-22s failed\n", contenders[i].Label);
            continue;
        }
        std::printf("%-22s %10.3fs %8.3fs %8.3fs %8.3fs %6.2f MiB %10.3f %10.3f %13.3f\n", contenders[i].Label,
                    s[i].Restructure, s[i].Key1, s[i].Key2, s[i].Total, s[i].RssMib, s[i].ReadsPerSlot,
                    s[i].WritesPerSlot, s[i].SystemCallsPerSlot);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double floors = s[CopyFloor].Total + s[MemoryFloor].Total;
    std::printf("engine total / SQLite 128 KiB %.2f (target <= 0.40), / SQLite default %.2f, "
                "/ (copy + memory floor) %.2f%s\n",
                ratio(s[Engine].Total, s[Sqlite128].Total), ratio(s[Engine].Total, s[SqliteDefault].Total),
                ratio(s[Engine].Total, floors), size >= 1000000 ? " (target <= 3)" : "");
    std::printf("engine restructure / copy floor %.2f%s; engine reindex / memory floor %.2f\n",
                ratio(s[Engine].Restructure, s[CopyFloor].Total), size >= 100000 ? " (target <= 1.3)" : "",
                ratio(s[Engine].Key1 + s[Engine].Key2, s[MemoryFloor].Total));
    // Like for like: both leave, after a power cut, the input or the finished table.
    std::printf("engine total / SQLite durable %.2f (goal <= %.2f)\n", ratio(s[Engine].Total, s[SqliteDurable].Total),
                size < 100000 ? 0.50 : 1.00);
    std::printf("engine restructure / copy floor %.2f (goal <= 1.3)\n", ratio(s[Engine].Restructure, s[CopyFloor].Total));
    std::printf("engine system calls per slot %.3f (reads + writes%s)\n", s[Engine].SystemCallsPerSlot,
                size == 100000 ? "; goal <= 1.5" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return Usage();
    if (o.Smoke) {
        o.Sizes = {2000};
        o.Runs = o.LargeRuns = 1;
    }
    const fs::path programs = fs::canonical("/proc/self/exe").parent_path();
    const fs::path work = o.Work.empty() ? fs::temp_directory_path() / ("conversion_bench-" + std::to_string(getpid()))
                                         : fs::path(o.Work);
    fs::create_directories(work);
    std::vector<sample::Food> foods;
    std::string error;
    if (!sample::ReadFoods(o.Foods, foods, error)) {
        std::fprintf(stderr, "conversion_bench: %s\n", error.c_str());
        return 1;
    }
    const std::vector<Contender> contenders = Contenders();
    bool allOk = true;
    std::vector<double> engineRss;
    for (uint64_t size : o.Sizes) {
        const fs::path input = work / ("input-" + std::to_string(size) + "-" + std::to_string(o.Seed));
        if (!PrepareInput(o, foods, size, input)) return 1;
        const int runs = size >= 1000000 ? o.LargeRuns : o.Runs;
        std::vector<std::vector<bench::Report>> reports(contenders.size());
        for (int run = 0; run < runs; ++run) {
            for (size_t i = 0; i < contenders.size(); ++i) {
                const fs::path folder = work / "run";
                fs::remove_all(folder);
                fs::create_directories(folder);
                fs::copy_file(input / "usda6.RWZ", folder / "usda6.RWZ");
                sync();
                bench::Report report;
                if (RunContender(programs, contenders[i], folder, report)) {
                    reports[i].push_back(report);
                } else {
                    std::fprintf(stderr, "conversion_bench: %s failed on N = %llu\n", contenders[i].Label,
                                 static_cast<unsigned long long>(size));
                    allOk = false;
                }
                fs::remove_all(folder);
            }
        }
        std::vector<Summary> summaries;
        for (const auto& r : reports) summaries.push_back(Summarise(r));
        PrintTable(size, runs, contenders, summaries);
        engineRss.push_back(summaries[EnginePread].RssMib);
    }
    if (engineRss.size() > 1)
        std::printf("\nengine peak RSS (reads by pread: without mapped file pages), largest / first size: %.3f "
                    "(target: within 10%%, at most 4 MiB)\n",
                    engineRss.back() / engineRss.front());
    if (o.Work.empty()) fs::remove_all(work);
    return allOk ? 0 : 1;
}
