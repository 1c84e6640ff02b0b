#include "memory_pages.hpp"

#include <cassert>
#include <new>

#include "platform.hpp"

namespace obj2qvr {

void* allocatePages(std::size_t bytes, bool huge) {
  assert(bytes % kHugePageBytes == 0);
  void* block = platform::allocateAligned(kHugePageBytes, bytes);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  // Only advice: where huge pages are unavailable the block works as it is.
  if (huge) {
    platform::adviseHugePages(block, bytes);
  }
  return block;
}

void releasePages(void* block) noexcept { platform::freeAligned(block); }

}  // namespace obj2qvr
