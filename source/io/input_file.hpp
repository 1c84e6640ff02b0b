// Reading the input file in large blocks of whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "io_buffer.hpp"
#include "platform.hpp"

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
  FileVersion opened;      // of a regular file, when it was opened
  IoBuffer buffer;         // what readLineBlocks reads into; left for whoever writes next
};

// Whether a regular input file still has the size and times it had when it
// was opened, so that what was read of it is what it held all along.
bool unchangedSinceOpened(const InputFile& file);

// "The input file changed while it was read", placed in the input: what a
// reading that finds other bytes than it found before raises.
Failure inputChangedFailure(const InputFile& file);
[[noreturn]] void raiseInputChanged(const InputFile& file);

// Raises inputChangedFailure unless the file is unchanged since it was opened.
void checkInputUnchanged(const InputFile& file);

// How much is read from the file at a time: small enough to stay in the
// processor's cache while its lines are handled.
inline constexpr std::size_t kInputBlockSize = kIoBlockSize;

// Hands the file's content to `on_block` in blocks of whole lines, in order: every
// block ends just after a line feed, except the last one of a file that does not
// end in a line feed. A line longer than the buffer makes the buffer grow, so a
// single line is always held whole. Stops early when `on_block` returns false.
// A read error raises a failure whose message is the system's error text.
// The callback runs once per block (kInputBlockSize bytes), so its indirection costs nothing.
//
// When the system fails to read on from byte X of the file (a read that
// starts before X returns the bytes before it), the lines handed over before
// the failure are exactly those that end, line feed included, at or before X:
// each read is handed over up to its last line feed before the next read
// begins, and the end of the file is only known from a read at it. A reading
// in pieces keeps the same rule with wholeLinesOf.
void readLineBlocks(InputFile& file, std::size_t block_size,
                    const std::function<bool(std::string_view)>& on_block);

// The whole lines at the start of `bytes`, which a read returned before it
// failed: the length up to and including the last line feed, 0 without one.
std::size_t wholeLinesOf(std::string_view bytes);

// What a positioned read got: `bytes` bytes, fewer than asked for only at the
// end of the file or where the system failed to read on (error_number then
// says why).
struct InputRead {
  std::size_t bytes = 0;
  int error_number = 0;
};

// Reads up to `size` bytes at `offset` of a regular file, from any thread: a
// block of the input as readLineBlocks reads them, at a place of its own.
// Raises nothing: raiseReadFailure turns a failed read into the failure that
// readLineBlocks raises.
InputRead readInputBlock(const InputFile& file, std::uint64_t offset, char* destination, std::size_t size);

// A read of `file` that failed with `error_number`: a failure whose message is
// the system's text for it.
[[noreturn]] void raiseReadFailure(const InputFile& file, int error_number);

}  // namespace obj2qvr
