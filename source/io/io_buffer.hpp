// Memory for reading and writing files in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace obj2qvr {

// A block of bytes with its size. A run reads its input and only then writes
// its output, so the reader's block can become the writer's: the writer then
// fills memory that is already mapped instead of taking a page fault for every
// fresh page of a new buffer.
struct IoBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  // A new block of `size` bytes, left uninitialised.
  static IoBuffer allocate(std::size_t size) {
    return IoBuffer{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  }
};

// The size of the blocks in which the input is read and the output written:
// small enough to stay in the processor's cache. One size for both, so that
// the reader's block can serve as the writer's.
inline constexpr std::size_t kIoBlockSize = std::size_t{256} << 10;

// Bytes that the reader allocates past its block, so that the block also holds
// a write block with the writer's room for one more record.
inline constexpr std::size_t kIoBufferSlack = 64;

}  // namespace obj2qvr
