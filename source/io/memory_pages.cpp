#include "memory_pages.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdlib>
#include <new>

namespace obj2qvr {

void* allocatePages(std::size_t bytes, bool huge) {
  assert(bytes % kHugePageBytes == 0);
  void* block = std::aligned_alloc(kHugePageBytes, bytes);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are unavailable the block works as it is.
  if (huge) {
    ::madvise(block, bytes, MADV_HUGEPAGE);
  }
#else
  (void)huge;
#endif
  return block;
}

void releasePages(void* block) noexcept { std::free(block); }

}  // namespace obj2qvr
