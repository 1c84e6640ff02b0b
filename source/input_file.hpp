// Reading the input file in large blocks of whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "io_buffer.hpp"

namespace obj2qvr {

// An open input file; closed by its destructor, also while a failure unwinds.
struct InputFile {
  explicit InputFile(const std::string& path);  // raises "Cannot open file ..."
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  void close() noexcept;

  int fd = -1;
  std::string path;
  std::uint64_t size = 0;  // of a regular file when it was opened; 0 for pipes and devices
  IoBuffer buffer;         // what readLineBlocks reads into; left for whoever writes next
};

// How much is read from the file at a time: small enough to stay in the
// processor's cache while its lines are handled.
inline constexpr std::size_t kInputBlockSize = kIoBlockSize;

// Hands the file's content to `on_block` in blocks of whole lines, in order: every
// block ends just after a line feed, except the last one of a file that does not
// end in a line feed. A line longer than the buffer makes the buffer grow, so a
// single line is always held whole. Stops early when `on_block` returns false.
// A read error raises a failure whose message is the system's error text.
// The callback runs once per block (kInputBlockSize bytes), so its indirection costs nothing.
void readLineBlocks(InputFile& file, std::size_t block_size,
                    const std::function<bool(std::string_view)>& on_block);

// Reads up to `size` bytes at `offset` of a regular file, from any thread;
// fewer only at the end of the file. A read error raises as readLineBlocks does.
std::size_t readInputAt(const InputFile& file, std::uint64_t offset, char* destination, std::size_t size);

}  // namespace obj2qvr
