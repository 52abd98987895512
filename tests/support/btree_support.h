// Helpers for tests of the key B-trees: tables to work on, numeric keys, page and tree views
// read through the pool, trees built page by page, the free chain as stored on disk.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/table.h"
#include "support/test_support.h"

namespace btree_support {

// Fixture: a temporary folder and the engine started with the given number of frames.
class BtreeTest : public testing_support::TempDirTest {
protected:
    void StartEngine(int frames = 16);
};

// Numeric keys that sort as their numbers: "k" and six digits (7 characters).
std::string NumKey(int n);
// The number of a NumKey, or -1 for any other key.
int KeyNum(std::string_view key);

struct KeySpec {
    uint8_t Length = 10;
    bool Duplicates = false;
};

// CreateTable with a record length of 32 and the given keys; fails the current test when the
// engine refuses. OpenTable afterwards, optionally in journal mode; nullptr on failure.
void CreateKeyTable(const std::string& name, const std::vector<KeySpec>& keys);
engine::TableHandle* OpenKeyTable(const std::string& name, bool journal = false, bool readOnly = false);

// A test around one open table (table_): the insertion, deletion and check tests start the
// engine with `frames` frames and open a new table `name` of one key of length 10.
class KeyTableTest : public BtreeTest {
public:  // the check tests' damage cases reach the fixture through a reference
    explicit KeyTableTest(int frames = 16, std::string name = "T") : frames_(frames), name_(std::move(name)) {}
    void SetUp() override;
    // Closes the open table, if any, and creates and opens `name` with `keys` in its place.
    void ReplaceTable(const std::string& name, const std::vector<KeySpec>& keys);
    engine::HeaderInfo& Header() { return table_->Headers[1]; }
    // AddKey and DeleteKey of NumKey(n) with record n on key 1; each fails the current test when
    // the engine refuses.
    void Add(int n);
    void Delete(int n);

    engine::TableHandle* table_ = nullptr;

private:
    int frames_;
    std::string name_;
};

struct ItemView {
    int32_t Record = 0;
    int32_t Child = 0;
    std::string Key;
};
struct PageView {
    int32_t Number = 0;
    int32_t LeftChild = 0;
    std::vector<ItemView> Items;
    std::vector<int> KeyNumbers() const;  // KeyNum of every item
    std::vector<int32_t> Children() const;  // LeftChild, then every item's ChildPage
};
// One page through GetPage; an empty view (Number 0) when the pool refuses it.
PageView ReadPage(engine::TableHandle& table, uint16_t key, int32_t page);

struct Entry {
    std::string Key;
    int32_t Record = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};
// Every entry of the key's tree in order (bounded by depth 40; stops at an unreadable page).
std::vector<Entry> InOrder(engine::TableHandle& table, uint16_t key);

// A tree by its pages: keys as KeyNum numbers (records equal the numbers), and the page number
// of each page when read.
struct Node {
    std::vector<int> Keys;
    std::vector<Node> Children;  // empty for a leaf, else Keys.size() + 1
    int32_t Page = 0;
};
Node ReadTree(engine::TableHandle& table, uint16_t key);
// Replaces the key's (empty) tree by the given shape, pages allocated in preorder with NewPage;
// sets RootPage and EntryCount.
void BuildTree(engine::TableHandle& table, uint16_t key, const Node& shape);
// Node helpers: a leaf of the numbers from..to (step), an inner node.
Node Leaf(int from, int to, int step = 1);
Node Leaf(std::vector<int> keys);
Node Inner(std::vector<int> keys, std::vector<Node> children);
// An inner node of `items` items over items + 1 leaves: leaf i holds the numbers
// first + i * step .. first + i * step + span, and item i + 1 is first + i * step + gap.
Node InnerOverLeaves(int items, int first, int step, int span, int gap);
// Root [4000] over two inner nodes of 31 items, each over leaves of 31 entries: a tree at the
// minimum fill on its inner level, three levels deep.
Node ThreeLevelTree();
// Root of 62 items over 63 full leaves (1..62, 101..162, ..., 6201..6262; item i is i * 100 + 80):
// an add into any leaf splits it and the root.
Node FullTwoLevelTree();
std::vector<int> Range(int from, int to, int step = 1);
// Elements from..to (1-based, inclusive) of a list; empty when from > to.
std::vector<int> Slice(const std::vector<int>& list, int from, int to);
std::vector<int> Concat(std::initializer_list<std::vector<int>> parts);

// Takes `count` new pages of the key and frees them again, so that they wait on its free chain;
// fails the current test when the pool refuses one.
void ReleaseNewPages(engine::TableHandle& table, uint16_t key, int count);

// The key's free chain from FreeHead, links read from the index file; at most HighestSlot + 1
// links are followed.
std::vector<int32_t> FreeChain(engine::TableHandle& table, uint16_t key);

// "sound", or the index check's problem text (for EXPECT messages).
std::string IndexProblem(engine::TableHandle& table, uint16_t key);

}  // namespace btree_support
