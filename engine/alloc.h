// The engine's allocator: every block the engine holds comes from TryAlloc, so the fault seam
// (ConsultAllocFault, engine/os_seam.h) can refuse any one of them.
#pragma once
#include <cstddef>
#include <memory>

namespace engine {

// The engine's allocator: nothing (nullptr) for size 0, for 2^31 bytes or more, or when memory
// is exhausted; never sets the status. Blocks are released with FreeBlock.
void* TryAlloc(size_t size);
void FreeBlock(void* block);

// One value-initialised T in a block of its own, or nullptr when TryAlloc gives none.
template <typename T>
T* TryNew() {
    void* block = TryAlloc(sizeof(T));
    return block == nullptr ? nullptr : std::construct_at(static_cast<T*>(block));
}
// Ends an object made by TryNew and releases its block.
template <typename T>
void DeleteBlock(T* object) {
    std::destroy_at(object);
    FreeBlock(object);
}

}  // namespace engine
