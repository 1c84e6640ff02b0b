// The file that a run's output goes to, and how it reaches the output path
// whole or not at all.
//
// When the output names a regular file or nothing yet, the bytes go into a new
// file in the output's folder (fixed when the run starts: output_target.hpp),
// which takes the output's name only once it is complete (by a rename, or by
// swapping names with the file it replaces, which is then removed): an
// unnamed file (O_TMPFILE) that gets a temporary name just before, or, where
// the file system has no unnamed files, a named temporary file that is
// removed on every failure and on SIGINT, SIGTERM and SIGHUP
// (temporary_file.hpp). The new file gets the replaced file's permission
// bits, owner and group where the system allows, and extended attributes (its
// ACL among them: output_attributes.hpp). Everything else (a device, a FIFO,
// a socket, the file that standard output writes to, a file that may be
// written but not replaced, such as one whose folder refuses new files or
// whose sticky folder keeps others from renaming it, a path through
// /proc/self/fd such as /dev/fd/N) is opened and written in place.
//
// The rename is the commit: once it is done, the run has succeeded.
//
// The steps are apart so that a caller may create the file, write it while it
// still computes what to write, and only then finish it (or abandon it).
// These functions raise nothing: they answer with error numbers, and the
// caller words the messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "failure.hpp"
#include "output_target.hpp"

namespace obj2qvr {

enum class OutputPlacement {
  InPlace,  // the output itself, opened as a stream's mode "wb" opens it
  Unnamed,  // an unnamed new file in the output's folder
  Named,    // a named temporary file in the output's folder
};

// The file that the output's bytes go to. Used by one thread at a time, but
// for writeOutputAt, which any number of threads may call at once.
struct PlacedFile {
  PlacedFile() = default;
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;
  PlacedFile(PlacedFile&& other) noexcept;
  PlacedFile& operator=(PlacedFile&&) = delete;
  ~PlacedFile();  // abandons a file that was not finished

  int fd = -1;  // where the bytes go; -1 once finished or abandoned
  OutputPlacement placement = OutputPlacement::InPlace;
  // The output is the very file that standard output writes to: the caller
  // should then print nothing on standard output, or it would land in the file.
  bool is_standard_output = false;
  bool replaces_file = false;                // a new file that is to replace the one named `name`
  bool ignore_signals_after_commit = false;  // from the target's options
  // A new file's folder (a descriptor of its own) and the name it takes there;
  // -1 and empty when in place.
  int folder = -1;
  std::string name;
  // The temporary file's name in `folder` while one exists (Named from the
  // start, Unnamed between its link and its rename); empty otherwise.
  std::string temporary;
  int armed_slot = -1;  // where the signal handler finds `temporary`; -1 when it does not
  // Where writeOutput goes on: the file's position, kept here as well (where
  // the system's positioned writes move the file's one position, every write
  // to a file on disk reaches it by its offset).
  std::uint64_t position = 0;
  // How far a new file's disk space has been asked for ahead of its writes
  // (0: not yet; kNoReserving: not any more), shared by the writes of every
  // thread: see output_file.cpp.
  static constexpr std::uint64_t kNoReserving = ~std::uint64_t{0};
  mutable std::atomic<std::uint64_t> reserved{0};
  // Extended attributes that the new file lacks: the caller warns of them.
  std::vector<UncopiedAttribute> uncopied;
};

// Creates the file for `target` (see above). Answers no error, or the error
// number and the step that failed. An open failure's error number is the one
// that opening the output in mode "wb" would have met whenever the folder
// refuses the new file for want of permission. Where the replaced file's
// access control list cannot be carried over, nothing is left of the new file,
// and the step is AccessRules; the other extended attributes that cannot be
// carried over are listed in `file.uncopied`.
OutputError createOutputFile(const OutputTarget& target, PlacedFile& file);

// As createOutputFile, but only where the output gets a new file that replaces
// it when complete: for a caller that writes the file while it still reads its
// input, which must not touch the output itself before the end. Answers
// kWouldWriteInPlace, creating and changing nothing, where the output would be
// written in place, and the error number where the new file cannot be made.
inline constexpr int kWouldWriteInPlace = -1;
int createNewOutputFile(const OutputTarget& target, PlacedFile& file);

// Hands all `size` bytes to the file at its position (a pipe or a device has
// no other), retrying partial writes. Answers 0, or the error number of the
// write that failed with `accepted` set to how many of the bytes went in.
int writeOutput(PlacedFile& file, const void* data, std::size_t size, std::size_t& accepted);

// The same at `offset` of a new file, leaving its position alone. Safe from
// several threads at once.
int writeOutputAt(const PlacedFile& file, const void* data, std::size_t size, std::uint64_t offset,
                  std::size_t& accepted);

// Cuts the file back to its first `size` bytes and goes on writing there. At
// worst, where the system refuses, the bytes after it are written over.
void cutOutputBackTo(PlacedFile& file, std::uint64_t size);

// A write that failed and that the caller reports later, where writing the
// file from its start on one thread would have met it: records written at
// their places by several threads in any order (the lowest offset wins), a
// block refused while lines are still read, the last bytes that only the close
// would have written.
struct HeldBackWriteFailure {
  bool failed = false;
  std::uint64_t offset = 0;  // the first byte that was not written
  std::size_t accepted = 0;  // of the write that failed: how many of its bytes went in
  std::size_t size = 0;      // and how many it was handed
  int error_number = 0;

  // A write of `size` bytes at `start` that failed with `error` after
  // `written` bytes, unless one lower in the file failed already.
  void add(std::uint64_t start, std::size_t written, std::size_t total, int error) {
    if (!failed || start + written < offset) {
      failed = true;
      offset = start + written;
      accepted = written;
      size = total;
      error_number = error;
    }
  }
};

// Closes the file, checking the close, and puts a new file in place: links an
// unnamed file to a temporary name, then renames it to the output's name (or
// swaps names with the file there and removes that). On a failure the new file
// is removed and the output keeps what it held.
OutputError finishOutputFile(PlacedFile& file);

// Closes the file without checking and removes a new file; a file written in
// place stays as far as it was written. Does nothing when there is no file.
void abandonOutputFile(PlacedFile& file) noexcept;

}  // namespace obj2qvr
