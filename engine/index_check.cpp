// Integrity check of one key's B-tree.
//
//   1. The key header: key number in 1..KeyCount, a usable even capacity, HighestSlot within the
//      rows of the index file, RootPage and FreeHead within range.
//   2. Tree walk from the root, depth first, bounded by MaxTreeDepth levels and by a visit mark
//      per page number (a page reached twice is reported): every page holds 1..M items (root)
//      or M/2..M (others), key lengths within KeyLength, items in strictly increasing entry
//      order, each subtree strictly between the separators around it, a leaf has no children
//      and an inner page has all of them, all leaves at one depth.
//   3. EntryCount equals the entries found; RootPage is 0 exactly when the index is empty.
//   4. Free chain from FreeHead, each link read from the first four bytes of the page on disk:
//      links -1 or 1..HighestSlot, no page twice or in the tree (so at most HighestSlot links
//      are followed), FreeCount links.
//   5. Tree pages + free pages = HighestSlot.
// Pages are read through the pool (a dirty page is thus seen as the engine sees it); the pages
// of a level are fetched again after each subtree, since the walk may have evicted them.
#include "engine/index_check.h"

#include <array>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {
namespace {

using KeyBytes = std::array<uint8_t, MemItemSize>;

// A separator around a subtree: the item's key and record, or none (open end).
struct Bound {
    bool Present = false;
    KeyBytes Bytes{};
};

class IndexChecker {
public:
    IndexChecker(TableHandle& table, uint16_t keyNumber, IndexCheckResult& result)
        : table_(table), keyNumber_(keyNumber), result_(result) {}
    ~IndexChecker() { FreeBlock(visited_); }
    IndexChecker(const IndexChecker&) = delete;
    IndexChecker& operator=(const IndexChecker&) = delete;

    void Run();

private:
    bool Report(const std::string& problem) {
        if (result_.Problem.empty()) result_.Problem = problem;
        return false;
    }
    bool CheckHeader();
    bool Visit(int32_t pageNumber, const char* what);
    bool WalkPage(int32_t pageNumber, int depth, const Bound& lower, const Bound& upper);
    bool CheckPageItems(int32_t pageNumber, const uint8_t* page, int depth, const Bound& lower, const Bound& upper);
    bool WalkChildren(int32_t pageNumber, int count, int depth, const Bound& lower, const Bound& upper);
    bool CheckFreeChain();
    int32_t Compare(const uint8_t* a, const uint8_t* b) const {
        return CompareEntries(a + ItemKey, b + ItemKey, GetI32({a, MemItemSize}, ItemRecordRef),
                              header_->AllowDuplicates != 0, GetI32({b, MemItemSize}, ItemRecordRef));
    }

    TableHandle& table_;
    uint16_t keyNumber_;
    IndexCheckResult& result_;
    HeaderInfo* header_ = nullptr;
    int m_ = 0;
    uint8_t* visited_ = nullptr;  // one mark per page number 0..HighestSlot
    int leafDepth_ = 0;
};

std::string PageText(int32_t pageNumber) { return "page " + std::to_string(pageNumber); }

bool IndexChecker::CheckHeader() {
    if (keyNumber_ < 1 || keyNumber_ > table_.KeyCount) return Report("key number outside 1..KeyCount");
    header_ = &table_.Headers[keyNumber_];
    m_ = header_->ItemsPerPage;
    if (!CapacityUsable(header_->ItemsPerPage))
        return Report("ItemsPerPage " + std::to_string(m_) + " is not an even number in 2..62");
    const int32_t highest = header_->HighestSlot;
    if (highest < 0) return Report("HighestSlot is negative");
    const int64_t size = FileSize(table_.IndexFile);
    if (!StatusOk) return Report("index file size unreadable (code " + std::to_string(StatusCode) + ")");
    if (table_.IndexRowSize <= 0 || static_cast<int64_t>(highest) + 1 > size / table_.IndexRowSize)
        return Report("HighestSlot " + std::to_string(highest) + " beyond the rows of the index file");
    if (header_->RootPage < 0 || header_->RootPage > highest)
        return Report("RootPage " + std::to_string(header_->RootPage) + " outside 0..HighestSlot");
    visited_ = static_cast<uint8_t*>(TryAlloc(static_cast<size_t>(highest) + 1));
    if (visited_ == nullptr) return Report("no memory for the page marks");
    std::memset(visited_, 0, static_cast<size_t>(highest) + 1);
    return true;
}

bool IndexChecker::Visit(int32_t pageNumber, const char* what) {
    if (pageNumber < 1 || pageNumber > header_->HighestSlot)
        return Report(std::string(what) + " " + std::to_string(pageNumber) + " outside 1..HighestSlot");
    if (visited_[pageNumber] != 0) return Report(PageText(pageNumber) + " reached twice");
    visited_[pageNumber] = 1;
    return true;
}

bool IndexChecker::CheckPageItems(int32_t pageNumber, const uint8_t* page, int depth, const Bound& lower,
                                  const Bound& upper) {
    const int count = ItemCount(page);
    const int least = depth == 1 ? 1 : m_ / 2;
    if (count < least || count > m_)
        return Report(PageText(pageNumber) + " holds " + std::to_string(count) + " items, outside " +
                      std::to_string(least) + ".." + std::to_string(m_));
    const bool leaf = LeftChild(page) == 0;
    for (int i = 1; i <= count; ++i) {
        const uint8_t* item = Item(page, i).data();
        if (item[ItemKey] > header_->KeyLength)
            return Report(PageText(pageNumber) + " item " + std::to_string(i) + " has a key longer than KeyLength");
        if ((ItemChild(page, i) == 0) != leaf)
            return Report(PageText(pageNumber) + " mixes leaf and inner children");
        const uint8_t* before = i == 1 ? (lower.Present ? lower.Bytes.data() : nullptr) : Item(page, i - 1).data();
        if (before != nullptr && Compare(before, item) >= 0)
            return Report(PageText(pageNumber) + " item " + std::to_string(i) + " out of order");
    }
    if (upper.Present && Compare(Item(page, count).data(), upper.Bytes.data()) >= 0)
        return Report(PageText(pageNumber) + " last item not below its parent's separator");
    result_.Entries += count;
    if (leaf) {
        if (leafDepth_ == 0) leafDepth_ = depth;
        if (depth != leafDepth_) return Report(PageText(pageNumber) + ": leaves at different depths");
    }
    return true;
}

bool IndexChecker::WalkPage(int32_t pageNumber, int depth, const Bound& lower, const Bound& upper) {
    if (depth > MaxTreeDepth) return Report("tree deeper than " + std::to_string(MaxTreeDepth) + " levels");
    if (!Visit(pageNumber, "child page")) return false;
    ++result_.TreePages;
    const uint8_t* page = GetPage(table_, pageNumber, keyNumber_);
    if (page == nullptr) return Report(PageText(pageNumber) + " unreadable (code " + std::to_string(StatusCode) + ")");
    if (!CheckPageItems(pageNumber, page, depth, lower, upper)) return false;
    if (LeftChild(page) == 0) return true;
    return WalkChildren(pageNumber, ItemCount(page), depth, lower, upper);
}

bool IndexChecker::WalkChildren(int32_t pageNumber, int count, int depth, const Bound& lower, const Bound& upper) {
    for (int c = 0; c <= count; ++c) {
        const uint8_t* page = GetPage(table_, pageNumber, keyNumber_);
        if (page == nullptr) return Report(PageText(pageNumber) + " unreadable (code " + std::to_string(StatusCode) + ")");
        if (ItemCount(page) != count) return Report(PageText(pageNumber) + " changed during the check");
        Bound below = lower, above = upper;
        if (c > 0) {
            below.Present = true;
            std::memcpy(below.Bytes.data(), Item(page, c).data(), MemItemSize);
        }
        if (c < count) {
            above.Present = true;
            std::memcpy(above.Bytes.data(), Item(page, c + 1).data(), MemItemSize);
        }
        if (!WalkPage(ChildAt(page, c), depth + 1, below, above)) return false;
    }
    return true;
}

bool IndexChecker::CheckFreeChain() {
    int32_t link = header_->FreeHead;
    SlotWord bytes{};
    while (link != -1) {
        if (!Visit(link, "free chain link")) return false;
        ++result_.FreePages;
        FileReadAt(table_.IndexFile, SlotAddress(table_, keyNumber_, link) + SlotWordOffset, bytes);
        if (!StatusOk) return Report("free page " + std::to_string(link) + " unreadable (code " + std::to_string(StatusCode) + ")");
        link = GetI32(bytes, 0);
    }
    if (result_.FreePages != header_->FreeCount)
        return Report("free chain holds " + std::to_string(result_.FreePages) + " pages, FreeCount " +
                      std::to_string(header_->FreeCount));
    return true;
}

void IndexChecker::Run() {
    ResetStatus();  // a check starts from a clean status
    if (!CheckHeader()) return;
    if (header_->RootPage != 0) {
        if (!WalkPage(header_->RootPage, 1, Bound{}, Bound{})) return;
        result_.Depth = leafDepth_;
    }
    if (header_->RootPage == 0 && header_->EntryCount != 0)
        return void(Report("RootPage 0 but EntryCount " + std::to_string(header_->EntryCount)));
    if (result_.Entries != header_->EntryCount)
        return void(Report("EntryCount " + std::to_string(header_->EntryCount) + " but " +
                           std::to_string(result_.Entries) + " entries in the tree"));
    if (!CheckFreeChain()) return;
    if (result_.TreePages + result_.FreePages != header_->HighestSlot)
        return void(Report(std::to_string(result_.TreePages) + " tree pages and " + std::to_string(result_.FreePages) +
                           " free pages, HighestSlot " + std::to_string(header_->HighestSlot)));
    result_.Sound = true;
}

}  // namespace

IndexCheckResult CheckIndex(TableHandle& table, uint16_t keyNumber) {
    IndexCheckResult result;
    IndexChecker checker(table, keyNumber, result);
    checker.Run();
    return result;
}

}  // namespace engine
