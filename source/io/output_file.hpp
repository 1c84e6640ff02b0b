// The output file of a run, and how it reaches the output path whole or not at all.
//
// The output's folder is fixed when the run starts (prepareOutputTarget): it is
// opened then, after the symbolic links at the end of the output path, and every
// later step names files relative to that descriptor. Whatever is renamed or
// linked while the input is read, the new file can only land where the old one
// is, and a path of any length that the system can open works.
//
// When the output names a regular file or nothing yet, the bytes go into a new
// file in that folder, which takes the output's name only once it is complete
// (by a rename, or by swapping names with the file it replaces, which is then
// removed): an unnamed file (O_TMPFILE) that gets a temporary name just before,
// or, where the file system has no unnamed files, a named temporary file that is
// removed on every failure and on SIGINT, SIGTERM and SIGHUP. The new file gets
// the replaced file's permission bits, owner and group where the system allows,
// and extended attributes (its ACL among them). Everything else (a device, a
// FIFO, a socket, the file that standard output writes to, a file that may be
// written but not replaced, such as one whose folder refuses new files or
// whose sticky folder keeps others from renaming it, a path through
// /proc/self/fd such as /dev/fd/N) is opened and written in place.
//
// The rename is the commit: once it is done, the run has succeeded, and SIGINT,
// SIGTERM and SIGHUP no longer end it.
//
// The steps are apart so that a caller may create the file, write it while it
// still computes what to write, and only then finish it (or abandon it).
// These functions raise nothing: they answer with error numbers, and the caller
// words the messages.
#pragma once

#include <string>
#include <vector>

namespace obj2qvr {

// Where the output goes, fixed when the run starts. Opening the folder changes
// nothing at the output path.
struct OutputTarget {
  OutputTarget() = default;
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;
  OutputTarget(OutputTarget&& other) noexcept;
  OutputTarget& operator=(OutputTarget&&) = delete;
  ~OutputTarget();

  std::string path;  // the output path as given, for the messages
  // The folder (an O_PATH descriptor) and the name in it of the file that the
  // symbolic links at the end of the path lead to; where they cannot be
  // followed, of the path itself. A path that names no file in a folder ("",
  // "dir/", "..") is kept whole, relative to the current folder (AT_FDCWD).
  int folder = -1;
  std::string name;
  int error = 0;  // why the folder could not be opened; the output's open then fails with it
};

// Opens the output's folder, following the symbolic links at the end of `path`.
OutputTarget prepareOutputTarget(const std::string& path);

enum class OutputPlacement {
  InPlace,  // the output itself, opened as a stream's mode "wb" opens it
  Unnamed,  // an unnamed new file in the output's folder
  Named,    // a named temporary file in the output's folder
};

// An extended attribute of the replaced file that the new file could not be given.
struct UncopiedAttribute {
  std::string name;
  int error_number = 0;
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
  bool replaces_file = false;  // a new file that is to replace the one named `name`
  // A new file's folder (a descriptor of its own) and the name it takes there;
  // -1 and empty when in place.
  int folder = -1;
  std::string name;
  // The temporary file's name in `folder` while one exists (Named from the
  // start, Unnamed between its link and its rename); empty otherwise.
  std::string temporary;
  // Extended attributes that the new file lacks: the caller warns of them.
  std::vector<UncopiedAttribute> uncopied;
};

enum class OutputStep {
  Open,         // creating or opening the file
  AccessRules,  // giving the new file the replaced file's access control list
  Close,
  Link,
  Rename,
};

struct OutputResult {
  int error = 0;  // 0 when the step went through
  OutputStep step = OutputStep::Open;
};

// Creates the file for `target` (see above). Answers no error, or the error
// number and the step that failed. An open failure's error number is the one
// that opening the output in mode "wb" would have met whenever the folder
// refuses the new file for want of permission. Where the replaced file's
// access control list cannot be carried over, nothing is left of the new file,
// and the step is AccessRules; the other extended attributes that cannot be
// carried over are listed in `file.uncopied`.
OutputResult createOutputFile(const OutputTarget& target, OutputFile& file);

// As createOutputFile, but only where the output gets a new file that replaces
// it when complete: for a caller that writes the file while it still reads its
// input, which must not touch the output itself before the end. Answers
// kWouldWriteInPlace, creating and changing nothing, where the output would be
// written in place, and the error number where the new file cannot be made.
inline constexpr int kWouldWriteInPlace = -1;
int createNewOutputFile(const OutputTarget& target, OutputFile& file);

// Closes the file, checking the close, and puts a new file in place: links an
// unnamed file to a temporary name, then renames it to the output's name (or
// swaps names with the file there and removes that). On a failure the new file
// is removed and the output keeps what it held.
OutputResult finishOutputFile(OutputFile& file);

// Closes the file without checking and removes a new file; a file written in
// place stays as far as it was written. Does nothing when there is no file.
void abandonOutputFile(OutputFile& file) noexcept;

// Switches the unnamed files off (or back on), so that the named temporary file
// is used as on a file system without unnamed files. For the tests, which check
// both; the tool itself never calls it.
void useUnnamedTemporaryFiles(bool use);

}  // namespace obj2qvr
