// Everything the qvr tool takes from the converter's own code, in one place:
// the converter's float conversion, the number of processors to use, and the
// converter's way of writing an output file (a new file beside the output,
// put in place only when complete). Each function states what it promises;
// nothing else of the converter is used by the tool's other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvr {

// The 32-bit pattern that obj2qvr stores for a coordinate written as `text`,
// or nothing when obj2qvr would refuse the text or leave part of it unread.
// Never raises, never allocates.
std::optional<std::uint32_t> converterFloatBits(std::string_view text) noexcept;

// How many threads the machine lets this process keep busy; at least 1.
unsigned usableProcessors();

// An output file on its way to `path`. Its bytes go into a new file in the
// same folder, which replaces `path` only in finishOutput, once complete
// (a device, a FIFO or standard output's own file is written in place). An
// output neither finished nor abandoned is abandoned when destroyed, which
// removes the new file and leaves `path` as it was.
class Output {
 public:
  // Creates the new file. Raises an output Failure
  // "Cannot create file `PATH' (REASON)".
  explicit Output(const std::string& path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Hands `size` bytes to the file. Raises "Cannot write file `PATH' (REASON)",
  // and abandons the file, when the system does not take them all.
  void write(const void* data, std::size_t size);

  // Closes the file and puts it in place at the path. Raises "Cannot write file
  // `PATH' (REASON)" when the close fails and "Cannot put the new file in place
  // at `PATH' (REASON)" when the link or rename does; the path then holds what
  // it held before.
  void finish();

  // Whether the output is the file that standard output writes to: nothing
  // else should go to standard output then.
  bool isStandardOutput() const;

  const std::string& path() const { return path_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
};

}  // namespace qvr
