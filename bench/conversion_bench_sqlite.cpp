// The SQLite contender of the conversion benchmark, in its own process inside a folder holding
// an old-layout usda6 table (usda6.RWZ). The same job as the utility's conversion, in one
// database:
//   restructure: load every live 447-byte slot as a 550-byte record (447 bytes and 103 zeros),
//                with its two keys as columns;
//   key 1:       CREATE INDEX on key 1 (equal keys ordered by row id, as the engine orders
//                them by record number);
//   key 2:       delete the records whose key 2 repeats that of an earlier record, then
//                CREATE UNIQUE INDEX on key 2.
// Two ways:
//   no sync  journal and synchronous writes off; the load is one transaction, after which the
//            old file is deleted; each index is its own statement. A power cut can leave a
//            broken database and the input gone: not what the utility promises.
//   durable  SQLite as shipped: rollback journal (journal_mode DELETE), synchronous=FULL, the
//            whole job in one transaction, the old file deleted only after COMMIT returned.
//            A power cut leaves the input or the finished database, as the engine's run leaves
//            a state its next press finishes.
//
//   conversion_bench_sqlite [cache_kib [durable]]    cache 0 or none: SQLite's default cache
// Prints one report line (bench_report.h); reads and writes are the process's system calls.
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
#include "bench/old_table.h"

namespace {

using bench::Clock;
using bench::Report;
using bench::Seconds;

using bench::DataFile;
using bench::NewLength;
using bench::OldLength;

constexpr size_t Key2Offset = 4, Key1Offset = 10;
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

// Inserts every live slot. Alone (not inside the durable run's transaction) the load is its
// own transaction and the old file is deleted after it.
bool Load(sqlite3* db, bool alone, uint64_t& slots) {
    sqlite3_stmt* insert = nullptr;
    bool ok = (!alone || Exec(db, "BEGIN")) &&
              sqlite3_prepare_v2(db, "INSERT INTO usda6(id, key1, key2, record) VALUES(?, ?, ?, ?)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    std::vector<uint8_t> record(NewLength, 0);
    int64_t id = 0;
    slots = 0;
    ok = ok && bench::ForEachOldSlot([&](const uint8_t* slot) {
        ++slots;
        if (!bench::SlotIsLive(slot)) return true;
        std::memcpy(record.data(), slot, OldLength);
        const auto [key1, key1Length] = ShortString(slot, Key1Offset, 100);
        const auto [key2, key2Length] = ShortString(slot, Key2Offset, 100);
        sqlite3_bind_int64(insert, 1, ++id);
        sqlite3_bind_text(insert, 2, key1, key1Length, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, key2, key2Length, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, record.data(), static_cast<int>(NewLength), SQLITE_STATIC);
        return sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    });
    sqlite3_finalize(insert);
    return ok && (!alone || (Exec(db, "COMMIT") && unlink(DataFile) == 0));
}

}  // namespace

int main(int argc, char** argv) {
    const long cacheKib = argc >= 2 ? std::atol(argv[1]) : 0;
    const bool durable = argc == 3 && std::strcmp(argv[2], "durable") == 0;
    if (argc > 3 || (argc == 3 && !durable)) {
        std::fprintf(stderr, "usage: conversion_bench_sqlite [cache_kib [durable]]\n");
        return 2;
    }
    Report r;
    const bench::SystemCallMeter meter;
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(Database, &db) == SQLITE_OK;
    if (durable) ok = ok && Exec(db, "PRAGMA journal_mode=DELETE") && Exec(db, "PRAGMA synchronous=FULL");
    else ok = ok && Exec(db, "PRAGMA journal_mode=OFF") && Exec(db, "PRAGMA synchronous=OFF");
    if (ok && cacheKib > 0) ok = Exec(db, ("PRAGMA cache_size=-" + std::to_string(cacheKib)).c_str());
    ok = ok && (!durable || Exec(db, "BEGIN")) &&
         Exec(db, "CREATE TABLE usda6(id INTEGER PRIMARY KEY, key1 TEXT, key2 TEXT, record BLOB)") &&
         Load(db, !durable, r.Slots);
    const auto loaded = Clock::now();
    ok = ok && Exec(db, "CREATE INDEX usda6_key1 ON usda6(key1)");
    const auto key1Done = Clock::now();
    ok = ok && Exec(db, "DELETE FROM usda6 WHERE id NOT IN (SELECT min(id) FROM usda6 GROUP BY key2)") &&
         Exec(db, "CREATE UNIQUE INDEX usda6_key2 ON usda6(key2)");
    // Durable: the input goes only once the database holding its records is on disk.
    if (durable) ok = ok && Exec(db, "COMMIT") && unlink(DataFile) == 0;
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    const auto end = Clock::now();
    meter.Stop(r);
    r.Ok = ok;
    r.Restructure = Seconds(start, loaded);
    r.Key1 = Seconds(loaded, key1Done);
    r.Key2 = Seconds(key1Done, end);
    r.Total = Seconds(start, end);
    r.Reads = r.SystemReads;
    r.Writes = r.SystemWrites;
    r.RssKib = bench::PeakRssKib();
    bench::PrintReport(r);
    return ok ? 0 : 1;
}
