// Where an output goes, fixed when the run starts.
//
// The output's folder is opened before the input is even read, after the
// symbolic links at the end of the output path, and every later step names
// files relative to that descriptor. Whatever is renamed or linked while the
// input is read, the new file can only land where the old one is, and a path
// of any length that the system can open works.
#pragma once

#include <string>

#include "failure.hpp"

namespace obj2qvr {

// Opening the folder changes nothing at the output path.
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
  OutputOptions options;
};

// Opens the output's folder, following the symbolic links at the end of `path`.
OutputTarget prepareOutputTarget(const std::string& path, const OutputOptions& options = {});

// Paths that the output's steps share.

// `path` up to and including its last slash; empty for a name without a folder.
std::string folderOf(const std::string& path);

// `path` after its last slash.
std::string nameOf(const std::string& path);

// Whether the last component of `path` can name a new file: not empty (a path
// ending in a slash), not "." and not "..".
bool endsInAName(const std::string& path);

// Whether /proc is mounted, whose links stand for the open files of a process.
bool procIsMounted();

// "/proc/self/fd/N", the path that stands for the open file `fd`.
std::string descriptorPath(int fd);

}  // namespace obj2qvr
