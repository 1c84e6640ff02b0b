// Memory in blocks aligned to a huge page, for the mesh lists and the memory
// of a reading on several threads: the system can back such a block with one
// huge page instead of 512 small ones, which means far fewer page faults while
// a large mesh is read.
#pragma once

#include <cstddef>

namespace obj2qvr {

// The size of a huge page, and of the blocks below.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A block of `bytes` bytes (a multiple of kHugePageBytes), aligned to a huge
// page and left untouched: its pages are only mapped when written. `huge`
// asks the system for huge pages, which is only advice. Raises std::bad_alloc.
void* allocatePages(std::size_t bytes, bool huge);

// Gives a block of allocatePages back; nothing for nullptr.
void releasePages(void* block) noexcept;

struct PagesRelease {
  void operator()(void* block) const noexcept { releasePages(block); }
};

}  // namespace obj2qvr
