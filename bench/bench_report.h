// What a contender process of the conversion benchmark reports on its one line of output:
//   ok=1 slots=S restructure=T1 key1=T2 key2=T3 total=T rss_kib=K reads=R writes=W sysreads=SR syswrites=SW
// Times are wall seconds; rss_kib is the process's peak resident set (measured in the process
// itself, see PeakRssKib); reads and writes count OS calls: the engine's OsCallCount for the
// engine, the process's read and write system calls for the others; sysreads and syswrites are
// the read and write system calls the process made during the job (syscr and syscw of
// /proc/self/io), for every contender alike.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Report {
    bool Ok = false;
    uint64_t Slots = 0;
    double Restructure = 0, Key1 = 0, Key2 = 0, Total = 0;
    long RssKib = 0;
    uint64_t Reads = 0, Writes = 0;
    uint64_t SystemReads = 0, SystemWrites = 0;
};

// Peak resident set of this process image: VmHWM of /proc/self/status. getrusage's ru_maxrss
// would do for a process started from nothing, but on Linux it keeps across exec the peak of
// the forking parent, so every contender would report at least the driver's size. Falls back
// to getrusage where the status file has no VmHWM.
inline long PeakRssKib() {
    char text[4096] = {};
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0)
            if (const char* at = std::strstr(text, "VmHWM:")) return std::strtol(at + 6, nullptr, 10);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Read and write system calls of this process so far (syscr, syscw of /proc/self/io; read
// without iostreams, which would add their own pages to the resident set).
inline void SystemCallCounts(uint64_t& reads, uint64_t& writes) {
    reads = writes = 0;
    char text[1024] = {};
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    if (const char* at = std::strstr(text, "syscr:")) reads = std::strtoull(at + 6, nullptr, 10);
    if (const char* at = std::strstr(text, "syscw:")) writes = std::strtoull(at + 6, nullptr, 10);
}

// The read and write system calls made from its construction to Stop, into the report.
class SystemCallMeter {
public:
    SystemCallMeter() { SystemCallCounts(reads_, writes_); }
    void Stop(Report& r) const {
        uint64_t reads = 0, writes = 0;
        SystemCallCounts(reads, writes);
        r.SystemReads = reads - reads_;
        r.SystemWrites = writes - writes_;
    }

private:
    uint64_t reads_ = 0, writes_ = 0;
};

inline void PrintReport(const Report& r) {
    std::printf("ok=%d slots=%llu restructure=%.6f key1=%.6f key2=%.6f total=%.6f rss_kib=%ld reads=%llu writes=%llu "
                "sysreads=%llu syswrites=%llu\n",
                r.Ok ? 1 : 0, static_cast<unsigned long long>(r.Slots), r.Restructure, r.Key1, r.Key2, r.Total,
                r.RssKib, static_cast<unsigned long long>(r.Reads), static_cast<unsigned long long>(r.Writes),
                static_cast<unsigned long long>(r.SystemReads), static_cast<unsigned long long>(r.SystemWrites));
    std::fflush(stdout);
}

inline bool ParseReport(const std::string& line, Report& r) {
    int ok = 0;
    unsigned long long slots = 0, reads = 0, writes = 0, systemReads = 0, systemWrites = 0;
    if (std::sscanf(line.c_str(),
                    "ok=%d slots=%llu restructure=%lf key1=%lf key2=%lf total=%lf rss_kib=%ld reads=%llu writes=%llu "
                    "sysreads=%llu syswrites=%llu",
                    &ok, &slots, &r.Restructure, &r.Key1, &r.Key2, &r.Total, &r.RssKib, &reads, &writes, &systemReads,
                    &systemWrites) != 11)
        return false;
    r.Ok = ok == 1;
    r.Slots = slots;
    r.Reads = reads;
    r.Writes = writes;
    r.SystemReads = systemReads;
    r.SystemWrites = systemWrites;
    return true;
}

}  // namespace bench
