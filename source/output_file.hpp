// The output file of a run, and how it reaches the output path whole or not at all.
//
// When the output path names a regular file or nothing yet, the bytes go into a
// new file in the same folder, which takes the output path only once it is
// complete (by a rename, or by swapping names with the file it replaces, which
// is then removed): an unnamed file (O_TMPFILE) that gets a temporary name just
// before, or, where the file system has no unnamed files, a named temporary file
// that is removed on every failure and on SIGINT, SIGTERM and SIGHUP. Everything else (a device, a FIFO, a
// socket, the file that standard output writes to, a file that may be written but whose folder refuses new
// files, a path through /proc/self/fd such as /dev/fd/N) is opened and written in place.
//
// The steps are apart so that a caller may create the file, write it while it
// still computes what to write, and only then finish it (or abandon it).
// These functions raise nothing: they answer with error numbers, and the caller
// words the messages.
#pragma once

#include <string>

namespace obj2qvr {

enum class OutputPlacement {
  InPlace,  // the output path itself, opened as a stream's mode "wb" opens it
  Unnamed,  // an unnamed new file in the output's folder
  Named,    // a named temporary file in the output's folder
};

struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();  // abandons a file that was not finished

  int fd = -1;  // where the bytes go; -1 once finished or abandoned
  OutputPlacement placement = OutputPlacement::InPlace;
  // The output is the very file that standard output writes to: the caller
  // should then print nothing on standard output, or it would land in the file.
  bool is_standard_output = false;
  bool replaces_file = false;  // a new file that is to replace the one at `target`
  // Where the finished file is renamed to: the output path with symbolic links
  // at its end followed, so that a link stays a link. Empty when in place.
  std::string target;
  // The temporary file's path while one exists in the folder (Named from the
  // start, Unnamed between its link and its rename); empty otherwise.
  std::string temporary;
};

// Creates the file for `path` (see above). Answers 0, or the error number of the
// failure, which is the one that opening `path` in mode "wb" would have met
// whenever the folder refuses the new file for want of permission.
int createOutputFile(const std::string& path, OutputFile& file);

// As createOutputFile, but only where the output gets a new file that replaces
// it when complete: for a caller that writes the file while it still reads its
// input, which must not touch the output path itself before the end. Answers
// kWouldWriteInPlace, creating and changing nothing, where the output would be
// written in place, and the error number where the new file cannot be made.
inline constexpr int kWouldWriteInPlace = -1;
int createNewOutputFile(const std::string& path, OutputFile& file);

enum class OutputStep { Close, Link, Rename };
struct OutputFinish {
  int error = 0;  // 0 when the file is complete at the output path
  OutputStep step = OutputStep::Close;
};

// Closes the file, checking the close, and puts a new file in place: links an
// unnamed file to a temporary name, then renames it to the output path (or swaps
// names with the file there and removes that). On a failure the new file is
// removed and the output path keeps what it held.
OutputFinish finishOutputFile(OutputFile& file);

// Closes the file without checking and removes a new file; a file written in
// place stays as far as it was written. Does nothing when there is no file.
void abandonOutputFile(OutputFile& file) noexcept;

// Switches the unnamed files off (or back on), so that the named temporary file
// is used as on a file system without unnamed files. For the tests, which check
// both; the tool itself never calls it.
void useUnnamedTemporaryFiles(bool use);

}  // namespace obj2qvr
