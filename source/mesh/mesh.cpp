#include "mesh.hpp"

#include "memory_pages.hpp"

namespace obj2qvr {

void* allocateChunk(bool huge) { return allocatePages(kChunkBytes, huge); }

void releaseChunk(void* chunk) noexcept { releasePages(chunk); }

static_assert(kChunkBytes == kHugePageBytes, "a chunk is one huge page");

}  // namespace obj2qvr
