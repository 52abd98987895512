// Model test: long random sequences of AddKey and DeleteKey checked against an in-memory sorted
// multiset in the entry order. Every step's outcome (added, refused as present, removed, not
// found, too long) is checked; every so often the whole tree is walked in order and compared with
// the model, and the index check runs. Midway and at the end the table is closed, reopened and
// checked again; at the end every entry is deleted and every page must be on the free chain.
//
// Configurations cover key lengths 1, 5, 60 and 100, with and without duplicates, pools of 8
// frames (evictions inside every step) and 16, and journal mode. The operation counts add up to
// more than a million; BTREE_MODEL_SCALE scales them (default 1, or 0.25 under AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;

struct ModelConfig {
    const char* Name;
    uint8_t KeyLength;
    bool Duplicates;
    int Frames;
    bool Journal;
    int Operations;
    int32_t RecordRange;  // records drawn from 1..RecordRange
    int MaxSize;          // the population swings between a few entries and this
    int CheckEvery;       // full walk and index check every this many operations
    uint32_t Seed;
};

double Scale() {
    if (const char* text = std::getenv("BTREE_MODEL_SCALE")) return std::atof(text);
#if defined(__SANITIZE_ADDRESS__)
    return 0.25;
#else
    return 1.0;
#endif
}

// The entries as a sorted multiset in the entry order: byte order of the keys (std::string
// compares as unsigned bytes, shorter first), then the record number when duplicates are
// allowed. Without duplicates the key alone names the entry.
class Model {
public:
    explicit Model(bool duplicates) : duplicates_(duplicates) {}
    bool Contains(const std::string& key, int32_t record) const { return positions_.contains(Id(key, record)); }
    void Add(const std::string& key, int32_t record) {
        positions_[Id(key, record)] = live_.size();
        live_.push_back({key, record});
    }
    void Remove(const std::string& key, int32_t record) {
        auto it = positions_.find(Id(key, record));
        const size_t at = it->second;
        positions_.erase(it);
        if (at + 1 != live_.size()) {
            live_[at] = live_.back();
            positions_[Id(live_[at].Key, live_[at].Record)] = at;
        }
        live_.pop_back();
    }
    std::vector<Entry> Ordered() const {
        std::vector<Entry> out;
        out.reserve(live_.size());
        for (const auto& [id, at] : positions_) out.push_back(live_[at]);
        return out;
    }
    const Entry& Pick(std::mt19937& random) const {
        return live_[std::uniform_int_distribution<size_t>(0, live_.size() - 1)(random)];
    }
    size_t Size() const { return live_.size(); }
    bool Empty() const { return live_.empty(); }

private:
    std::pair<std::string, int32_t> Id(const std::string& key, int32_t record) const {
        return {key, duplicates_ ? record : 0};
    }
    bool duplicates_;
    std::map<std::pair<std::string, int32_t>, size_t> positions_;
    std::vector<Entry> live_;
};

// Keys from a small alphabet with bytes above 0x7F and a zero byte, often sharing a prefix
// with one of a few stems; empty keys and keys of the full length occur regularly.
class KeyMaker {
public:
    KeyMaker(uint8_t keyLength, std::mt19937& random) : length_(keyLength), random_(random) {
        for (int i = 0; i < 12; ++i) stems_.push_back(Chars(length_));
    }
    std::string Make() {
        const int roll = Roll(100);
        size_t n = roll < 4 ? 0 : roll < 20 ? length_ : static_cast<size_t>(Roll(length_ + 1));
        if (n == 0) return {};
        if (Roll(2) == 0) return Chars(n);
        std::string key = stems_[static_cast<size_t>(Roll(static_cast<int>(stems_.size())))].substr(0, n);
        const int changed = 1 + Roll(3);
        for (int i = 0; i < changed; ++i) key[key.size() - 1 - static_cast<size_t>(Roll(static_cast<int>(std::min<size_t>(n, 4))))] = Char();
        return key;
    }

private:
    int Roll(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    char Char() {
        static constexpr char alphabet[] = {'a', 'b', 'c', 'z', '\0', '\x7f', '\x80', '\xe9', '\xff'};
        return alphabet[Roll(sizeof alphabet)];
    }
    std::string Chars(size_t n) {
        std::string s(n, ' ');
        for (char& c : s) c = Char();
        return s;
    }
    uint8_t length_;
    std::mt19937& random_;
    std::vector<std::string> stems_;
};

class BtreeModelTest : public BtreeTest, public ::testing::WithParamInterface<ModelConfig> {
protected:
    void Reopen() {
        CloseTable(table_);
        ASSERT_TRUE(StatusOk) << "CloseTable: " << StatusCode;
        table_ = OpenKeyTable("M", GetParam().Journal);
        ASSERT_NE(table_, nullptr);
    }
    // Whole-tree comparison and the index check.
    void Compare(const Model& model, int step) {
        ASSERT_EQ(table_->Headers[1].EntryCount, static_cast<int32_t>(model.Size())) << "step " << step;
        ASSERT_TRUE(InOrder(*table_, 1) == model.Ordered()) << "tree and model differ at step " << step;
        const IndexCheckResult check = CheckIndex(*table_, 1);
        ASSERT_TRUE(check.Sound) << "step " << step << ": " << check.Problem;
    }

    TableHandle* table_ = nullptr;
};

TEST_P(BtreeModelTest, RandomAddsAndDeletesMatchModel) {
    const ModelConfig& config = GetParam();
    StartEngine(config.Frames);
    CreateKeyTable("M", {{config.KeyLength, config.Duplicates}});
    table_ = OpenKeyTable("M", config.Journal);
    ASSERT_NE(table_, nullptr);

    std::mt19937 random(config.Seed);
    KeyMaker keys(config.KeyLength, random);
    Model model(config.Duplicates);
    auto roll = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    auto record = [&] { return std::uniform_int_distribution<int32_t>(1, config.RecordRange)(random); };
    const int operations = std::max(1000, static_cast<int>(config.Operations * Scale()));
    bool growing = true;
    int added = 0, removed = 0, refused = 0;

    for (int step = 1; step <= operations; ++step) {
        if (model.Size() >= static_cast<size_t>(config.MaxSize)) growing = false;
        if (model.Size() <= 3) growing = true;
        const bool add = model.Empty() || roll(100) < (growing ? 65 : 35);
        const int kind = roll(100);
        if (kind == 0 && config.KeyLength < MaxKeyLength) {
            // A key one character too long: refused before anything is touched.
            AddKey(table_, 1, record(), std::string(config.KeyLength + 1u, 'a'));
            ASSERT_EQ(StatusCode, CodeKeyTooLong) << "step " << step;
            DeleteKey(table_, 1, record(), std::string(config.KeyLength + 1u, 'a'));
            ASSERT_EQ(StatusCode, CodeKeyNotFound) << "step " << step;
            continue;
        }
        // A key the model holds (for 15% of the adds, 85% of the deletes) or a new one.
        std::string key;
        int32_t rec = 0;
        if (add ? kind < 15 && !model.Empty() : kind < 85) {
            const Entry& entry = model.Pick(random);
            key = entry.Key;
            // Without duplicates any record number removes the key's entry.
            rec = (!add && config.Duplicates) || roll(2) == 0 ? entry.Record : record();
        } else {
            key = keys.Make();
            rec = record();
        }
        // An add of an entry the model lacks and a delete of one it holds are done; any other is
        // refused with the operation's code.
        const bool held = model.Contains(key, rec);
        if (add)
            AddKey(table_, 1, rec, key);
        else
            DeleteKey(table_, 1, rec, key);
        if (add != held) {
            ASSERT_TRUE(StatusOk) << "step " << step << ": " << (add ? "AddKey" : "DeleteKey") << " failed with "
                                  << StatusCode;
            if (add) {
                model.Add(key, rec);
                ++added;
            } else {
                model.Remove(key, rec);
                ++removed;
            }
        } else {
            ASSERT_EQ(StatusCode, add ? CodeKeyExists : CodeKeyNotFound) << "step " << step;
            ASSERT_FALSE(StatusOk);
            ++refused;
        }
        if (config.Journal && StatusOk && step % 97 == 0) {
            ASSERT_EQ(testing_support::FileBytesSize("M.DIA"), 1) << "step " << step;
        }
        if (step % config.CheckEvery == 0) {
            ASSERT_NO_FATAL_FAILURE(Compare(model, step));
        }
        if (step == operations / 2) {
            ASSERT_NO_FATAL_FAILURE(Reopen());
            ASSERT_NO_FATAL_FAILURE(Compare(model, step));
        }
    }
    ASSERT_NO_FATAL_FAILURE(Compare(model, operations));
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_NO_FATAL_FAILURE(Compare(model, operations));
    EXPECT_GT(added, operations / 10);
    EXPECT_GT(removed, operations / 20);
    EXPECT_GT(refused, 0);

    // Empty the index in random order.
    std::vector<Entry> rest = model.Ordered();
    std::shuffle(rest.begin(), rest.end(), random);
    for (const Entry& entry : rest) {
        DeleteKey(table_, 1, entry.Record, entry.Key);
        ASSERT_TRUE(StatusOk) << "emptying: " << StatusCode;
        model.Remove(entry.Key, entry.Record);
    }
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_NO_FATAL_FAILURE(Compare(model, operations));
    const HeaderInfo& header = table_->Headers[1];
    EXPECT_EQ(header.RootPage, 0);
    EXPECT_EQ(header.FreeCount, header.HighestSlot);
    CloseTable(table_);
    EXPECT_TRUE(StatusOk);
}

// Name, key length, duplicates, frames, journal, operations, record range, max size, check
// every, seed.
const ModelConfig kConfigs[] = {
    {"Len1Dup8", 1, true, 8, false, 150000, 20000, 6000, 2000, 11},
    {"Len1Unique16", 1, false, 16, false, 20000, 1000, 100, 500, 12},
    {"Len5Unique8", 5, false, 8, false, 150000, 100000, 5000, 2000, 13},
    {"Len5Dup16", 5, true, 16, false, 150000, 40, 6000, 2000, 14},
    {"Len60Unique16", 60, false, 16, false, 150000, 100000, 5000, 2000, 15},
    {"Len60Dup8", 60, true, 8, false, 150000, 60, 5000, 2000, 16},
    {"Len100Dup16", 100, true, 16, false, 120000, 30, 4000, 2000, 17},
    {"Len100Unique8", 100, false, 8, false, 120000, 100000, 4000, 2000, 18},
    {"Len10DupJournal8", 10, true, 8, true, 1000, 30, 600, 250, 19},
};

INSTANTIATE_TEST_SUITE_P(Configs, BtreeModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) { return std::string(info.param.Name); });

}  // namespace
