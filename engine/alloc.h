// The engine's allocator: every block the engine holds comes from TryAlloc, so the fault seam
// (ConsultAllocFault, engine/os.h) can refuse any one of them.
#pragma once
#include <cstddef>

namespace engine {

// The engine's allocator: nothing (nullptr) for size 0, for 2^31 bytes or more, or when memory
// is exhausted; never sets the status. Blocks are released with FreeBlock.
void* TryAlloc(size_t size);
void FreeBlock(void* block);

}  // namespace engine
