// The old-layout usda6 table (usda6.RWZ) the conversion benchmark's contenders read in their
// folder: 447-byte slots after a 447-byte header slot; a slot is live when its first word (the
// free chain's link in a deleted slot) is 0. Each contender writes 550-byte records.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr size_t OldLength = 447;
inline constexpr size_t NewLength = 550;
inline constexpr size_t BlockBytes = 32768;
inline constexpr const char* DataFile = "usda6.RWZ";

inline bool SlotIsLive(const uint8_t* slot) {
    return slot[0] == 0 && slot[1] == 0 && slot[2] == 0 && slot[3] == 0;
}

// Reads the slots after the header in blocks of whole slots and calls each(slot) for every slot
// in file order while it returns true. False when the file could not be read through or each
// returned false.
template <typename Each>
bool ForEachOldSlot(Each&& each) {
    const int fd = open(DataFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> block((BlockBytes / OldLength) * OldLength);
    bool ok = lseek(fd, static_cast<off_t>(OldLength), SEEK_SET) == static_cast<off_t>(OldLength);
    while (ok) {
        size_t got = 0;
        while (got < block.size()) {
            const ssize_t n = read(fd, block.data() + got, block.size() - got);
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        for (size_t at = 0; ok && at + OldLength <= got; at += OldLength) ok = each(block.data() + at);
        if (got < block.size()) break;
    }
    close(fd);
    return ok;
}

}  // namespace bench
