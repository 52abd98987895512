// The engine's allocator (engine/alloc.h).
#include "engine/alloc.h"

#include <cstdlib>

#include "engine/os.h"
#include "engine/os_seam.h"

namespace engine {

namespace {

constexpr size_t LargestBlock = size_t{1} << 31;

}  // namespace

void* TryAlloc(size_t size) {
    if (size == 0) return nullptr;
    if (ConsultAllocFault()) return nullptr;
    // Every engine address stays below 2^31, so no structure needs a larger block; refusing it
    // here keeps an absurd size from reaching the allocator (which a sanitizer would abort on).
    if (size >= LargestBlock) return nullptr;
    return std::malloc(size);
}

void FreeBlock(void* block) { std::free(block); }

}  // namespace engine
