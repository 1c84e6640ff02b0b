#include "mesh.hpp"

#include <sys/mman.h>

#include <new>

namespace obj2qvr {

void* allocateChunk(bool huge) {
  void* chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
  if (chunk == nullptr) {
    throw std::bad_alloc();
  }
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are unavailable the chunk works as it is.
  if (huge) {
    ::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  }
#endif
  return chunk;
}

}  // namespace obj2qvr
