// The SQLite contender of the conversion benchmark, in its own process inside a folder holding
// an old-layout usda6 table (usda6.RWZ). The same job as the utility's conversion, in one
// database with the journal and synchronous writes off:
//   restructure: load every live 447-byte slot as a 550-byte record (447 bytes and 103 zeros),
//                with its two keys as columns, in one transaction; then delete the old file;
//   key 1:       CREATE INDEX on key 1 (equal keys ordered by row id, as the engine orders
//                them by record number);
//   key 2:       delete the records whose key 2 repeats that of an earlier record, then
//                CREATE UNIQUE INDEX on key 2.
//
//   conversion_bench_sqlite [cache_kib]    without it SQLite's default page cache
// Prints one report line (bench_report.h); reads and writes are the process's system calls.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_report.h"

namespace {

using bench::Clock;
using bench::Report;
using bench::Seconds;

constexpr size_t OldLength = 447;
constexpr size_t NewLength = 550;
constexpr size_t BlockBytes = 32768;
constexpr size_t Key2Offset = 4, Key1Offset = 10;
constexpr const char* DataFile = "usda6.RWZ";
constexpr const char* Database = "usda6.db";

bool Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, message != nullptr ? message : "?");
    sqlite3_free(message);
    return false;
}

// The short string at `offset`: length byte (at most `capacity` used), then the characters.
std::pair<const char*, int> ShortString(const uint8_t* slot, size_t offset, size_t capacity) {
    const size_t length = std::min<size_t>(slot[offset], capacity);
    return {reinterpret_cast<const char*>(slot + offset + 1), static_cast<int>(length)};
}

bool Load(sqlite3* db, uint64_t& slots) {
    const int fd = open(DataFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    sqlite3_stmt* insert = nullptr;
    bool ok = Exec(db, "BEGIN") &&
              sqlite3_prepare_v2(db, "INSERT INTO usda6(id, key1, key2, record) VALUES(?, ?, ?, ?)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    std::vector<uint8_t> block((BlockBytes / OldLength) * OldLength);
    std::vector<uint8_t> record(NewLength, 0);
    ok = ok && lseek(fd, static_cast<off_t>(OldLength), SEEK_SET) == static_cast<off_t>(OldLength);
    int64_t id = 0;
    slots = 0;
    while (ok) {
        size_t got = 0;
        while (got < block.size()) {
            const ssize_t n = read(fd, block.data() + got, block.size() - got);
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        for (size_t at = 0; ok && at + OldLength <= got; at += OldLength) {
            const uint8_t* slot = block.data() + at;
            ++slots;
            if (slot[0] != 0 || slot[1] != 0 || slot[2] != 0 || slot[3] != 0) continue;
            std::memcpy(record.data(), slot, OldLength);
            const auto [key1, key1Length] = ShortString(slot, Key1Offset, 100);
            const auto [key2, key2Length] = ShortString(slot, Key2Offset, 100);
            sqlite3_bind_int64(insert, 1, ++id);
            sqlite3_bind_text(insert, 2, key1, key1Length, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, key2, key2Length, SQLITE_STATIC);
            sqlite3_bind_blob(insert, 4, record.data(), static_cast<int>(NewLength), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        if (got < block.size()) break;
    }
    sqlite3_finalize(insert);
    close(fd);
    return ok && Exec(db, "COMMIT") && unlink(DataFile) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long cacheKib = argc == 2 ? std::atol(argv[1]) : 0;
    Report r;
    uint64_t reads0, writes0;
    bench::SystemCallCounts(reads0, writes0);
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(Database, &db) == SQLITE_OK && Exec(db, "PRAGMA journal_mode=OFF") &&
              Exec(db, "PRAGMA synchronous=OFF");
    if (ok && cacheKib > 0) ok = Exec(db, ("PRAGMA cache_size=-" + std::to_string(cacheKib)).c_str());
    ok = ok && Exec(db, "CREATE TABLE usda6(id INTEGER PRIMARY KEY, key1 TEXT, key2 TEXT, record BLOB)") &&
         Load(db, r.Slots);
    const auto loaded = Clock::now();
    ok = ok && Exec(db, "CREATE INDEX usda6_key1 ON usda6(key1)");
    const auto key1Done = Clock::now();
    ok = ok && Exec(db, "DELETE FROM usda6 WHERE id NOT IN (SELECT min(id) FROM usda6 GROUP BY key2)") &&
         Exec(db, "CREATE UNIQUE INDEX usda6_key2 ON usda6(key2)");
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    const auto end = Clock::now();
    uint64_t reads1, writes1;
    bench::SystemCallCounts(reads1, writes1);
    r.Ok = ok;
    r.Restructure = Seconds(start, loaded);
    r.Key1 = Seconds(loaded, key1Done);
    r.Key2 = Seconds(key1Done, end);
    r.Total = Seconds(start, end);
    r.Reads = reads1 - reads0;
    r.Writes = writes1 - writes0;
    r.RssKib = bench::PeakRssKib();
    bench::PrintReport(r);
    return ok ? 0 : 1;
}
