// One contender of the conversion benchmark, run in its own process inside a folder that holds
// an old-layout usda6 table (usda6.RWZ, 447-byte slots after a 447-byte header slot).
//
//   conversion_bench_child engine   the utility's run itself: app::RunConversion (16 page
//                                   frames, RestructureTable then ReindexTable with the
//                                   utility's callbacks). The restructure ends when the run
//                                   sets status line 2; at status line 3 a ProgressHook is set
//                                   that notes the first record of the key-2 pass. Nothing else
//                                   differs from the utility's run.
//   conversion_bench_child engine-pread  the same with every read a system call
//                                   (SetOsReadMapping(false)), as on a host without mappings.
//   conversion_bench_child copy     the copy floor: read the 447-byte slots in 32 KiB blocks,
//                                   write each live one as a 550-byte record (447 bytes and 103
//                                   zeros) in 32 KiB blocks, flush the new file and the folder
//                                   to disk (as the engine's restructure does before it lets go
//                                   of its input), then delete the old file.
//   conversion_bench_child memory   the in-memory floor: read the live slots in 32 KiB blocks,
//                                   sort the (key 1, record) pairs, then the (key 2, record)
//                                   pairs and drop the repeated key-2 entries.
// Prints one report line (bench_report.h), with the read and write system calls of the job
// (/proc/self/io) for every mode, and for the engine its own OsCallCount reads and writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/conversion.h"
#include "bench/bench_report.h"
#include "bench/old_table.h"
#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "maintenance/usda6_layout.h"

namespace {

using bench::Clock;
using bench::Report;
using bench::Seconds;

using bench::BlockBytes;
using bench::DataFile;
using bench::NewLength;
using bench::OldLength;

uint64_t SlotCount() {
    struct stat st{};
    if (stat(DataFile, &st) != 0) return 0;
    const uint64_t slots = static_cast<uint64_t>(st.st_size) / OldLength;
    return slots > 0 ? slots - 1 : 0;
}

// ---- The engine: the utility's run ----

struct TimingView : app::ConversionView {
    Clock::time_point Restructured{}, Key2Start{};
    bool Key2Seen = false;
    void SetLabel(int number, std::string_view) override {
        if (number == 2) Restructured = Clock::now();
        if (number == 3) {
            engine::SetProgressHook([this](int32_t keyNumber, int32_t, int32_t, const uint8_t*, uint16_t) {
                if (keyNumber == 2 && !Key2Seen) {
                    Key2Seen = true;
                    Key2Start = Clock::now();
                }
            });
        }
    }
};

Report RunEngine() {
    Report r;
    r.Slots = SlotCount();
    TimingView view;
    engine::ResetOsCounters();
    const bench::SystemCallMeter meter;
    const auto start = Clock::now();
    r.Ok = app::RunConversion(view);
    const auto end = Clock::now();
    meter.Stop(r);
    r.Reads = engine::OsCallCount(engine::OsCall::Read);
    r.Writes = engine::OsCallCount(engine::OsCall::Write);
    if (!view.Key2Seen) view.Key2Start = end;  // no live record: the pass took no time
    r.Restructure = Seconds(start, view.Restructured);
    r.Key1 = Seconds(view.Restructured, view.Key2Start);
    r.Key2 = Seconds(view.Key2Start, end);
    r.Total = Seconds(start, end);
    return r;
}

// ---- Floors ----

// Calls live(slot, number) for every live slot, number counting the live slots from 1.
template <typename Live>
bool ScanLiveSlots(Live&& live) {
    int32_t number = 0;
    return bench::ForEachOldSlot([&](const uint8_t* slot) {
        if (bench::SlotIsLive(slot)) live(slot, ++number);
        return true;
    });
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The new file's folder on disk, as the engine flushes it after creating a file.
bool FlushFolder() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

Report RunCopyFloor() {
    Report r;
    r.Slots = SlotCount();
    const bench::SystemCallMeter meter;
    const auto start = Clock::now();
    const int out = open("usda6.NEW", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::vector<uint8_t> block((BlockBytes / NewLength) * NewLength, 0);
    size_t held = NewLength;  // the header slot comes first
    bool ok = out >= 0;
    ok = ok && ScanLiveSlots([&](const uint8_t* slot, int32_t) {
        if (held == block.size()) {
            ok = ok && WriteAll(out, block.data(), held);
            held = 0;
        }
        std::memcpy(block.data() + held, slot, OldLength);
        std::memset(block.data() + held + OldLength, 0, NewLength - OldLength);
        held += NewLength;
    });
    ok = ok && WriteAll(out, block.data(), held) && fsync(out) == 0;
    if (out >= 0) ok = close(out) == 0 && ok;
    ok = ok && FlushFolder() && unlink(DataFile) == 0;
    const auto end = Clock::now();
    meter.Stop(r);
    r.Ok = ok;
    r.Restructure = r.Total = Seconds(start, end);
    r.Reads = r.SystemReads;
    r.Writes = r.SystemWrites;
    return r;
}

// A key as the index holds it: length byte and characters.
template <size_t Capacity>
struct Entry {
    std::array<uint8_t, Capacity + 1> Key;
    int32_t Record;
};

template <size_t Capacity>
Entry<Capacity> MakeEntry(const uint8_t* shortString, int32_t record) {
    Entry<Capacity> e{};
    const size_t length = std::min<size_t>(shortString[0], Capacity);
    e.Key[0] = static_cast<uint8_t>(length);
    std::memcpy(e.Key.data() + 1, shortString + 1, length);
    e.Record = record;
    return e;
}

// Bytewise over the common length, then the shorter first (the index's key order).
template <size_t Capacity>
int CompareKeys(const Entry<Capacity>& a, const Entry<Capacity>& b) {
    const int c = std::memcmp(a.Key.data() + 1, b.Key.data() + 1, std::min(a.Key[0], b.Key[0]));
    if (c != 0) return c;
    return static_cast<int>(a.Key[0]) - static_cast<int>(b.Key[0]);
}

template <size_t Capacity>
bool EntryLess(const Entry<Capacity>& a, const Entry<Capacity>& b) {
    const int c = CompareKeys(a, b);
    return c != 0 ? c < 0 : a.Record < b.Record;
}

Report RunMemoryFloor() {
    Report r;
    r.Slots = SlotCount();
    const bench::SystemCallMeter meter;
    const auto start = Clock::now();
    std::vector<Entry<60>> key1;
    std::vector<Entry<5>> key2;
    key1.reserve(r.Slots);
    key2.reserve(r.Slots);
    r.Ok = ScanLiveSlots([&](const uint8_t* slot, int32_t number) {
        key1.push_back(MakeEntry<60>(slot + usda6::NutrientKey1Offset, number));
        key2.push_back(MakeEntry<5>(slot + usda6::NutrientKey2Offset, number));
    });
    std::sort(key1.begin(), key1.end(), EntryLess<60>);
    const auto key1Done = Clock::now();
    std::sort(key2.begin(), key2.end(), EntryLess<5>);
    // Of equal keys the lowest record stays, as the first one met in a pass does.
    auto last = std::unique(key2.begin(), key2.end(),
                            [](const Entry<5>& a, const Entry<5>& b) { return CompareKeys(a, b) == 0; });
    key2.erase(last, key2.end());
    const auto end = Clock::now();
    meter.Stop(r);
    r.Key1 = Seconds(start, key1Done);
    r.Key2 = Seconds(key1Done, end);
    r.Total = Seconds(start, end);
    r.Reads = r.SystemReads;
    r.Writes = r.SystemWrites;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 2 ? argv[1] : "";
    Report r;
    if (mode == "engine") r = RunEngine();
    else if (mode == "engine-pread") {
        engine::SetOsReadMapping(false);
        r = RunEngine();
    }
    else if (mode == "copy") r = RunCopyFloor();
    else if (mode == "memory") r = RunMemoryFloor();
    else {
        std::fprintf(stderr, "usage: conversion_bench_child engine|engine-pread|copy|memory   (in a folder holding usda6.RWZ)\n");
        return 2;
    }
    r.RssKib = bench::PeakRssKib();
    bench::PrintReport(r);
    return r.Ok ? 0 : 1;
}
