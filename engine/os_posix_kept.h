// Kept positions and mapped reads on the POSIX host (os_posix_kept.cpp): the position and known
// size of every handle OsOpen gave out, and the read-only mapping that serves its small reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/os.h"

namespace engine::posix {

struct KeptPosition {
    bool Kept = false;
    int64_t Position = 0;
    int64_t KnownSize = 0;         // the file's size as this layer's own calls left it
    const uint8_t* Map = nullptr;  // read-only shared mapping of [0, MapLength), or none
    size_t MapLength = 0;
    uint32_t Reads = 0;            // reads so far, up to MapFromRead
    bool MapFailed = false;        // mmap refused once: this handle reads with pread
};

// The kept state of a handle OsOpen gave out; nullptr for any other number.
KeptPosition* Kept(OsHandle handle);
// OsOpen gave out handle on a file of `size` bytes; its position starts at 0.
void KeepPosition(OsHandle handle, int64_t size);
// The handle is closed (or let go of its file): its state and mapping go.
void ForgetPosition(OsHandle handle);
// A write moved the end of the file to `end` (a write only ever lengthens it).
void NoteWrittenUpTo(KeptPosition& kept, int64_t end);
// A cut or an end seek found the file `size` bytes long; a shrink drops the mapping, whose
// pages past the new end would raise SIGBUS if ever touched.
void NoteCutAt(KeptPosition& kept, int64_t size);
// Serves a read of to.size() bytes at the kept position from the handle's mapping: true when it
// did (the position then moved past them); false when the read is to be made by pread.
bool ReadMapped(OsHandle handle, KeptPosition& kept, std::span<uint8_t> to);

}  // namespace engine::posix
