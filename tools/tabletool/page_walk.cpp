/*
 * Follows one key's page links from the root and then along the free chain, testing each link
 * before using it. Prepare vets the key header once and sizes marks_, which both walks share, so
 * that a page found in the tree cannot pass as a free one. That is why the tree has to be walked
 * to its end first: pages it has not reached carry no mark. Fail records the first damage, and its
 * false result unwinds the recursion.
 */
#include "tools/tabletool/page_walk.h"

#include <algorithm>
#include <array>

#include "tools/tabletool/disk_layout.h"

namespace tabletool {
namespace {

std::string PageText(int32_t pageNumber) { return "page " + std::to_string(pageNumber); }

}  // namespace

KeyWalk::KeyWalk(engine::EngineFile& index, const KeyHeader& key, int64_t rowSize, int64_t rowsPresent)
    : index_(index), key_(key), rowSize_(rowSize), rowsPresent_(rowsPresent) {}

bool KeyWalk::Fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
    return false;
}

bool KeyWalk::Prepare() {
    // The second walk gets the first one's verdict: after a failed WalkTree, WalkFreeChain returns
    // false at once and the tree's problem stays.
    if (prepared_) return problem_.empty();
    prepared_ = true;
    if (!key_.Problem.empty()) return Fail(key_.Problem);
    if (rowSize_ <= 0) return Fail("the index rows cannot be located");
    if (key_.HighestSlot < 0) return Fail("HighestSlot " + std::to_string(key_.HighestSlot) + " is negative");
    // Rows count from 0, so 10 rows present allow a HighestSlot of at most 9. This also bounds the
    // size of marks_ by what the file really holds.
    if (key_.HighestSlot >= rowsPresent_)
        return Fail("HighestSlot " + std::to_string(key_.HighestSlot) + " but the index file holds pages up to " +
                    std::to_string(rowsPresent_ - 1));
    if (key_.RootPage < 0 || key_.RootPage > key_.HighestSlot)
        return Fail("RootPage " + std::to_string(key_.RootPage) + " outside 0..HighestSlot " +
                    std::to_string(key_.HighestSlot));
    marks_.assign(static_cast<size_t>(key_.HighestSlot) + 1, 0);
    return true;
}

bool KeyWalk::Mark(int32_t pageNumber, const std::string& what) {
    if (pageNumber < 1 || pageNumber > key_.HighestSlot)
        return Fail(what + " " + std::to_string(pageNumber) + " outside 1..HighestSlot " +
                    std::to_string(key_.HighestSlot));
    if (marks_[static_cast<size_t>(pageNumber)] != 0) return Fail(what + " " + std::to_string(pageNumber) + " reached twice");
    marks_[static_cast<size_t>(pageNumber)] = 1;
    return true;
}

bool KeyWalk::ReadPage(int32_t pageNumber, std::vector<uint8_t>& page) {
    page.resize(static_cast<size_t>(key_.SlotSize));
    int32_t code = 0;
    // The key's pages sit at the same offset in each row: with rows of 1536 bytes and HeaderOffset
    // 512, page 3 is at 3 * 1536 + 512 = 5120.
    if (ReadBytesAt(index_, pageNumber * rowSize_ + key_.HeaderOffset, page, code)) return true;
    unreadable_ = true;
    return Fail(PageText(pageNumber) + " unreadable (code " + std::to_string(code) + ")");
}

bool KeyWalk::Descend(int32_t pageNumber, int level, int32_t parent) {
    if (level > MaxWalkDepth) return Fail("tree deeper than " + std::to_string(MaxWalkDepth) + " levels (a cycle)");
    const std::string what = parent == 0 ? "root page" : "child of page " + std::to_string(parent) + ": page";
    // Marked before its children are followed, so a link back to an ancestor fails as reached
    // twice.
    if (!Mark(pageNumber, what)) return false;
    // Each level needs its own buffer, since the loop below returns to this page after a child's
    // subtree.
    std::vector<uint8_t> page;
    if (!ReadPage(pageNumber, page)) return false;
    const PageView view(page, key_.KeyLength);
    const int count = view.ItemCount();
    if (count > key_.ItemsPerPage)
        return Fail(PageText(pageNumber) + " does not fit: ItemCount " + std::to_string(count) + ", at most " +
                    std::to_string(key_.ItemsPerPage) + " items fit a page");
    ++treePages_;
    for (int i = 1; i <= count; ++i) {
        const int length = view.KeyLength(i);
        if (length > key_.KeyLength)
            return Fail(PageText(pageNumber) + " item " + std::to_string(i) + ": key length " + std::to_string(length) +
                        " above the key's length " + std::to_string(key_.KeyLength));
    }
    const int32_t leftChild = view.LeftChild();
    // A page without a left child is taken for a leaf. A root that is a leaf gives depth 1.
    if (leftChild == 0) depth_ = std::max(depth_, level);
    for (int c = 0; c <= count && !stopped_; ++c) {
        const int32_t child = c == 0 ? leftChild : view.ChildPage(c);
        if (child != 0 && !Descend(child, level + 1, pageNumber)) return false;
        // With 2 items the order is child 0, item 1, child 1, item 2, child 2: the last child has
        // no item after it. stopped_ is tested again because the visitor may have stopped inside
        // the subtree just left.
        if (c == count || stopped_) break;
        ++entries_;
        // An empty visitor is allowed; the entries are then just counted.
        if (*visit_ && !(*visit_)(view.Key(c + 1), view.RecordRef(c + 1))) stopped_ = true;
    }
    return true;
}

bool KeyWalk::WalkTree(const EntryVisitor& visit) {
    if (!Prepare()) return false;
    visit_ = &visit;
    stopped_ = false;
    // RootPage 0 is an empty tree, which is sound.
    if (key_.RootPage == 0) return true;
    return Descend(key_.RootPage, 1, 0);
}

bool KeyWalk::WalkFreeChain() {
    if (!Prepare()) return false;
    std::array<uint8_t, SlotWordSize> link{};
    int32_t next = key_.FreeHead;
    std::string what = "FreeHead";
    while (next != -1) {
        // Besides row 0 there are HighestSlot pages, so once that many are on the chain a further
        // link must be damage.
        if (freePages_ >= key_.HighestSlot)
            return Fail("free chain longer than HighestSlot " + std::to_string(key_.HighestSlot));
        if (next < 1 || next > key_.HighestSlot)
            return Fail("free chain: " + what + " gives " + std::to_string(next) + ", outside -1 and 1..HighestSlot " +
                        std::to_string(key_.HighestSlot));
        if (marks_[static_cast<size_t>(next)] != 0)
            return Fail("free chain: " + what + " gives page " + std::to_string(next) +
                        ", already in the tree or on the chain");
        marks_[static_cast<size_t>(next)] = 1;
        ++freePages_;
        int32_t code = 0;
        if (!ReadBytesAt(index_, next * rowSize_ + key_.HeaderOffset, link, code)) {
            unreadable_ = true;
            return Fail("free page " + std::to_string(next) + " unreadable (code " + std::to_string(code) + ")");
        }
        what = "free page " + std::to_string(next);
        next = SlotWord(link);
    }
    if (freePages_ != key_.FreeCount)
        return Fail("free chain holds " + std::to_string(freePages_) + " pages, FreeCount says " +
                    std::to_string(key_.FreeCount));
    return true;
}

}  // namespace tabletool
