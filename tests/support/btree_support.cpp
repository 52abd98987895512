/*
 * Builds B-tree indexes for tests and turns their pages back into plain values that can be
 * compared. The fixture opens a table with one key and changes it through the engine's own AddKey
 * and DeleteKey, while BuildTree writes a wanted shape directly onto pages of an empty index.
 * ReadTree and InOrder walk from the root in the key's header. Page pointers do not outlast
 * further page requests, so the walks copy a page first and the builder fetches its page again. A
 * number n stands for the key text NumKey(n) and for the record number alike.
 */
#include "support/btree_support.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <functional>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace btree_support {

using namespace engine;

void BtreeTest::StartEngine(int frames) {
    ASSERT_EQ(InitEngine(0, frames), frames);
    ASSERT_TRUE(StatusOk);
}

// The engine has to run before a table can be created. The one key has length 10 without
// duplicates, which leaves room for the 7 characters of NumKey.
void KeyTableTest::SetUp() {
    BtreeTest::SetUp();
    StartEngine(frames_);
    ReplaceTable(name_, {{10, false}});
}

void KeyTableTest::ReplaceTable(const std::string& name, const std::vector<KeySpec>& keys) {
    // The old table is closed first because the new one may have the same name.
    if (table_ != nullptr) CloseTable(table_);
    CreateKeyTable(name, keys);
    table_ = OpenKeyTable(name);
    ASSERT_NE(table_, nullptr);
}

void KeyTableTest::Add(int n) {
    AddKey(table_, 1, n, NumKey(n));
    ASSERT_TRUE(StatusOk) << "AddKey " << n << ": " << StatusCode;
}

void KeyTableTest::Delete(int n) {
    DeleteKey(table_, 1, n, NumKey(n));
    ASSERT_TRUE(StatusOk) << "DeleteKey " << n << ": " << StatusCode;
}

// Padding with zeros makes text order equal numeric order from 0 to 999999: 42 becomes k000042.
// Larger numbers give a longer text that KeyNum rejects.
std::string NumKey(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "k%06d", n);
    return text;
}

// Reverses NumKey and gives -1 for text of another form. For k00042x the parse stops at the x
// before the end of the key, so the result is -1.
int KeyNum(std::string_view key) {
    if (key.size() != 7 || key[0] != 'k') return -1;
    int n = -1;
    auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
    return error == std::errc() && end == key.data() + key.size() ? n : -1;
}

void CreateKeyTable(const std::string& name, const std::vector<KeySpec>& keys) {
    KeyDefinitions definitions{};
    // The definitions count from 0, while AddKey and the headers count keys from 1.
    for (size_t i = 0; i < keys.size(); ++i) definitions[i] = {keys[i].Length, static_cast<uint8_t>(keys[i].Duplicates)};
    CreateTable(name, 32, static_cast<uint16_t>(keys.size()), definitions);
    ASSERT_TRUE(StatusOk) << "CreateTable " << name << ": " << StatusCode;
}

TableHandle* OpenKeyTable(const std::string& name, bool journal, bool readOnly) {
    TableHandle* handle = nullptr;
    OpenTable(handle, name, {.ReadOnly = readOnly, .UseJournal = journal});
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the caller gets nullptr.
    EXPECT_TRUE(StatusOk) << "OpenTable " << name << ": " << StatusCode;
    return StatusOk ? handle : nullptr;
}

std::vector<int> PageView::KeyNumbers() const {
    std::vector<int> numbers;
    for (const auto& item : Items) numbers.push_back(KeyNum(item.Key));
    return numbers;
}

// The left child comes first, then the child to the right of each item, so n items give n + 1
// entries. Entry i belongs to item i, counted from 1.
std::vector<int32_t> PageView::Children() const {
    std::vector<int32_t> children{LeftChild};
    for (const auto& item : Items) children.push_back(item.Child);
    return children;
}

// Copies a page into a view that stays valid when the pool reuses the frame. If the page cannot be
// read, the view comes back with its defaults, which CollectInOrder recognises by Number 0.
PageView ReadPage(TableHandle& table, uint16_t key, int32_t page) {
    PageView view;
    ResetStatus();
    const uint8_t* buffer = GetPage(table, page, key);
    if (buffer == nullptr) return view;
    view.Number = page;
    view.LeftChild = LeftChild(buffer);
    // The count and the key lengths are capped, so a damaged page cannot lead the copy outside its
    // items.
    const int count = std::min<int>(ItemCount(buffer), MaxItemsPerPage);
    for (int i = 1; i <= count; ++i) {
        auto item = Item(buffer, i);
        const size_t length = std::min<size_t>(item[ItemKey], MaxKeyLength);
        view.Items.push_back({GetI32(item, ItemRecordRef), GetI32(item, ItemChildPage),
                              std::string(reinterpret_cast<const char*>(item.data() + ItemKey + 1), length)});
    }
    return view;
}

namespace {

void CollectInOrder(TableHandle& table, uint16_t key, int32_t page, int depth, std::vector<Entry>& out) {
    // The depth limit ends the walk if damaged links form a loop.
    if (page == 0 || depth > 40) return;
    const PageView view = ReadPage(table, key, page);  // a copy: the walk below evicts pages
    if (view.Number == 0) return;
    CollectInOrder(table, key, view.LeftChild, depth + 1, out);
    for (const auto& item : view.Items) {
        out.push_back({item.Key, item.Record});
        CollectInOrder(table, key, item.Child, depth + 1, out);
    }
}

Node ReadNode(TableHandle& table, uint16_t key, int32_t page, int depth) {
    Node node;
    node.Page = page;
    const PageView view = ReadPage(table, key, page);
    node.Keys = view.KeyNumbers();
    // A left child of 0 marks a leaf.
    if (view.LeftChild != 0 && depth < 40)
        for (int32_t child : view.Children()) node.Children.push_back(ReadNode(table, key, child, depth + 1));
    return node;
}

// Writes the node's items as a leaf, then its children, and links them last. Returns the page
// number and adds the keys of the whole subtree to entries.
int32_t BuildNode(TableHandle& table, uint16_t key, const Node& shape, int32_t& entries) {
    int32_t number = 0;
    uint8_t* page = NewPage(table, number, key);
    EXPECT_NE(page, nullptr);
    if (page == nullptr) return 0;
    SetItemCount(page, static_cast<uint16_t>(shape.Keys.size()));
    SetLeftChild(page, 0);
    for (size_t i = 0; i < shape.Keys.size(); ++i) {
        auto item = Item(page, static_cast<int>(i) + 1);
        std::fill(item.begin(), item.end(), uint8_t{0});
        PutI32(item, ItemRecordRef, shape.Keys[i]);
        const std::string text = NumKey(shape.Keys[i]);
        item[ItemKey] = static_cast<uint8_t>(text.size());
        std::copy(text.begin(), text.end(), item.begin() + ItemKey + 1);
    }
    // Marked before the children are built, since their pages may push this one out of the pool.
    MarkPageDirty(page);
    entries += static_cast<int32_t>(shape.Keys.size());
    if (shape.Children.empty()) return number;
    EXPECT_EQ(shape.Children.size(), shape.Keys.size() + 1);
    std::vector<int32_t> children;
    for (const Node& child : shape.Children) children.push_back(BuildNode(table, key, child, entries));
    // The earlier pointer may be stale by now, so the page is fetched again by number.
    page = GetPage(table, number, key);
    SetLeftChild(page, children[0]);
    for (size_t i = 1; i < children.size(); ++i) PutI32(Item(page, static_cast<int>(i)), ItemChildPage, children[i]);
    MarkPageDirty(page);
    return number;
}

}  // namespace

std::vector<Entry> InOrder(TableHandle& table, uint16_t key) {
    std::vector<Entry> out;
    CollectInOrder(table, key, table.Headers[key].RootPage, 1, out);
    return out;
}

Node ReadTree(TableHandle& table, uint16_t key) {
    const int32_t root = table.Headers[key].RootPage;
    return root == 0 ? Node{} : ReadNode(table, key, root, 1);
}

void BuildTree(TableHandle& table, uint16_t key, const Node& shape) {
    // An existing tree would lose its root and its pages would become unreachable.
    ASSERT_EQ(table.Headers[key].RootPage, 0);
    int32_t entries = 0;
    const int32_t root = BuildNode(table, key, shape, entries);
    table.Headers[key].RootPage = root;
    table.Headers[key].EntryCount = entries;
    table.Headers[key].HeaderDirty = true;
}

// Both ends are included and a negative step counts down: Range(10, 1, -3) gives 10, 7, 4, 1. The
// step must not be 0.
std::vector<int> Range(int from, int to, int step) {
    std::vector<int> numbers;
    for (int n = from; step > 0 ? n <= to : n >= to; n += step) numbers.push_back(n);
    return numbers;
}

// Positions count from 1 and both are included, so Slice(list, 2, 4) gives the second to fourth
// number.
std::vector<int> Slice(const std::vector<int>& list, int from, int to) {
    return from > to ? std::vector<int>{} : std::vector<int>(list.begin() + (from - 1), list.begin() + to);
}

std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Node Leaf(int from, int to, int step) { return Node{Range(from, to, step), {}, 0}; }
Node Leaf(std::vector<int> keys) { return Node{std::move(keys), {}, 0}; }
Node Inner(std::vector<int> keys, std::vector<Node> children) { return Node{std::move(keys), std::move(children), 0}; }

// Makes items + 1 leaves. Leaf i starts at first + i * step and ends at most span higher, and the
// key after it is gap above its start. Keys stay in order if span < gap < step.
Node InnerOverLeaves(int items, int first, int step, int span, int gap) {
    Node inner;
    for (int i = 0; i <= items; ++i) {
        inner.Children.push_back(Leaf(first + i * step, first + i * step + span));
        if (i < items) inner.Keys.push_back(first + i * step + gap);
    }
    return inner;
}

Node ThreeLevelTree() {
    // On the left the leaves start with 1 to 31, key 35, then 41 to 71, and end at 1271, below the
    // root key 4000. The right side begins at 5000.
    return Inner({4000}, {InnerOverLeaves(31, 1, 40, 30, 34), InnerOverLeaves(31, 5000, 40, 30, 35)});
}

Node FullTwoLevelTree() { return InnerOverLeaves(62, 1, 100, 61, 79); }

// All pages are taken before the first is freed, because a page freed at once could be handed out
// again and the free list would not grow to count.
void ReleaseNewPages(TableHandle& table, uint16_t key, int count) {
    std::vector<int32_t> taken;
    for (int i = 0; i < count; ++i) {
        int32_t number = 0;
        ASSERT_NE(NewPage(table, number, key), nullptr);
        taken.push_back(number);
    }
    for (int32_t number : taken) {
        FreePage(GetPage(table, number, key));
        ASSERT_TRUE(StatusOk);
    }
}

// Follows the free list by reading links from the index file itself, past the page pool. A link
// out of range is still added before the walk stops, so a test can see it. The size limit ends a
// circular list after HighestSlot + 1 entries.
std::vector<int32_t> FreeChain(TableHandle& table, uint16_t key) {
    std::vector<int32_t> chain;
    ResetStatus();
    const HeaderInfo& header = table.Headers[key];
    int32_t link = header.FreeHead;
    std::array<uint8_t, 4> bytes{};
    while (link != -1 && static_cast<int32_t>(chain.size()) <= header.HighestSlot) {
        chain.push_back(link);
        if (link < 1 || link > header.HighestSlot) break;
        FileReadAt(table.IndexFile, SlotAddress(table, key, link), bytes);
        if (!StatusOk) break;
        link = GetI32(bytes, 0);
    }
    return chain;
}

// Returns text so that a failed comparison prints the problem found.
std::string IndexProblem(TableHandle& table, uint16_t key) {
    const IndexCheckResult result = CheckIndex(table, key);
    return result.Sound ? "sound" : result.Problem;
}

}  // namespace btree_support
