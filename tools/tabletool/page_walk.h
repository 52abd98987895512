// Walk of one key's B-tree and free-page chain, read straight from the index file.
//
//   1. The key header first: a derivable key length, HighestSlot within the rows present in
//      the file, RootPage in 0..HighestSlot.
//   2. The tree, depth first from RootPage, in index order: for c = 0..ItemCount, the subtree
//      of child c (LeftChild for c = 0, else item c's ChildPage), then item c + 1. Every page
//      number lies in 1..HighestSlot and is reached once (one mark per page number), the walk
//      goes at most MaxWalkDepth levels deep, a page holds at most ItemsPerPage items and every
//      key length byte is within KeyLength.
//   3. The free chain from FreeHead: links -1 or 1..HighestSlot, read from the first four bytes
//      of each free page; no page twice or also in the tree; FreeCount pages in all.
// Page k lies at k * RowSize + HeaderOffset (layout: disk_layout.h).
// The walk checks what it needs to go on safely and stops at the first damage; item order,
// page fill and EntryCount are judged by the engine's index check.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file.h"
#include "tools/tabletool/inspection.h"

namespace tabletool {

// Deeper than any tree the insertion rules can build in a file below 2^31 bytes; a descent
// that goes further meets a cycle.
inline constexpr int MaxWalkDepth = 40;

class KeyWalk {
public:
    using EntryVisitor = std::function<bool(std::string_view key, int32_t record)>;

    KeyWalk(engine::EngineFile& index, const KeyHeader& key, int64_t rowSize, int64_t rowsPresent);

    // Visits the entries in index order (visit returns false to stop early). False when
    // damage ended the walk (Problem says which); the figures cover the pages walked.
    bool WalkTree(const EntryVisitor& visit);
    // Call after WalkTree; false when the chain is damaged.
    bool WalkFreeChain();

    const std::string& Problem() const { return problem_; }
    bool Unreadable() const { return unreadable_; }  // the damage was a failed read
    int Depth() const { return depth_; }
    int32_t TreePages() const { return treePages_; }
    int64_t Entries() const { return entries_; }
    int32_t FreePages() const { return freePages_; }

private:
    bool Prepare();
    bool Fail(std::string problem);
    bool Descend(int32_t pageNumber, int level, int32_t parent);
    bool ReadPage(int32_t pageNumber, std::vector<uint8_t>& page);
    bool Mark(int32_t pageNumber, const std::string& what);

    engine::EngineFile& index_;
    KeyHeader key_;
    int64_t rowSize_;
    int64_t rowsPresent_;
    const EntryVisitor* visit_ = nullptr;
    bool prepared_ = false;
    bool stopped_ = false;
    bool unreadable_ = false;
    std::vector<uint8_t> marks_;  // one per page number 0..HighestSlot
    std::string problem_;
    int depth_ = 0;
    int32_t treePages_ = 0;
    int64_t entries_ = 0;
    int32_t freePages_ = 0;
};

}  // namespace tabletool
