#include "mesh.hpp"

#include <cstdlib>
#include <new>

#include "memory_pages.hpp"

namespace obj2qvr {

void* allocateChunk(bool huge) { return allocatePages(kChunkBytes, huge); }

void* allocateSmallChunk(std::size_t bytes) {
  void* chunk = std::malloc(bytes);
  if (chunk == nullptr) {
    throw std::bad_alloc();
  }
  return chunk;
}

// Both kinds come from the C heap (aligned_alloc, malloc): free takes either.
void releaseChunk(void* chunk) noexcept { releasePages(chunk); }

static_assert(kChunkBytes == kHugePageBytes, "a chunk is one huge page");

}  // namespace obj2qvr
