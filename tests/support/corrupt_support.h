// Damaged tables for the corrupt-table tests: a sample table the engine wrote, and a catalogue
// of damages applied to its bytes (header fields, truncations, free chains, tree pages,
// journals, variable-length chains).
//
// The fixed sample "T": records of 32 bytes laid out like the utility's (deletion word; a short
// string of up to 4 characters at 4 for key 2; one of up to 8 characters at 10 for key 1);
// key 1 of length 8 with duplicates, key 2 of length 4 without. 400 records with both keys,
// then every 7th record and the run 150..229 deleted with their keys: free slots in the data
// file, free pages in both indexes, trees of two levels.
// The variable sample "T": no keys, 40-byte slots, 60 variable-length records (10..300 bytes,
// the same layout at their start) as chains, some chains deleted.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/core_support.h"
#include "support/test_support.h"

namespace corrupt_support {

using testing_support::Bytes;

struct TableImage {
    Bytes Data, Index, Journal;
    bool HasIndex = true;
    bool HasJournal = false;
};

// Built once per process with the engine (which must be started) in a scratch folder.
const TableImage& FixedSample();
const TableImage& VariableSample();

// Key definitions and key builder of the fixed sample (also usable for the variable one).
engine::KeyDefinitions SampleKeys();
void SampleKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key);
// The key text of sample record i (0-based; record number i + 1) for key 1 and key 2.
std::string SampleKey1(int i);
std::string SampleKey2(int i);

// Writes T.RWZ, T.IX and T.DIA as the image holds them (absent files removed).
void WriteImage(const TableImage& image);

struct Damage {
    std::string Name;
    std::function<void(TableImage&)> Apply;
    // A key whose tree the damage leaves sound (0: none): when the table opens, that key must
    // pass the index check and take its operations.
    int SoundKey = 0;
};

// Every damage of the fixed sample, by name.
const std::vector<Damage>& FixedDamages();
// Damages of the variable sample's chains.
const std::vector<Damage>& VariableDamages();

void PrintTo(const Damage& damage, std::ostream* os);

// `sample` with `damage` applied.
TableImage Damaged(const TableImage& sample, const Damage& damage);

// StatusOk is false exactly when StatusCode is nonzero, and 10190 comes with a damage reason.
::testing::AssertionResult Coded(const char* operation);

// A scratch folder in memory and an engine of 8 frames.
class CorruptTableFixture : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        memory.emplace();
        testing_support::StartEngine(8);
    }
    void TearDown() override {
        TempDirTest::TearDown();
        memory.reset();
    }
    std::optional<testing_support::MemoryBackedFolder> memory;
};

}  // namespace corrupt_support
