// How far a batch operation (restructure, reindex) got before it failed. Its single failure exit
// undoes every level up to the one reached, highest first; each level includes the lower ones.
#pragma once
#include <cstdint>

namespace engine {

enum class CleanupLevel : uint8_t {
    Nothing = 0,       // nothing to undo
    TableCreated = 1,  // the new table exists (restructure deletes it and moves the old data back)
    TableOpen = 2,     // the table is open: close it
    BufferedIo = 3,    // buffered access is set up: end it
    SourceOpen = 4,    // the file read from is open: close it
};

}  // namespace engine
