#include "output_target.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <utility>

namespace obj2qvr {

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }  // npos + 1 is 0

bool endsInAName(const std::string& path) {
  std::string_view name(path);
  name.remove_prefix(path.rfind('/') + 1);
  return !name.empty() && name != "." && name != "..";
}

bool procIsMounted() {
  struct statfs status {};
  return ::statfs("/proc", &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

std::string descriptorPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

namespace {

// Opens `folder` (relative to `at`; the current folder when empty) for naming
// files in it. O_PATH: a folder that may be searched and written but not
// listed serves as well.
int openFolder(int at, const std::string& folder) {
  return ::openat(at, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the folder is in /proc, whose links (/proc/self/fd/N, which /dev/fd/N
// and /dev/stdout lead to) stand for open files, not for the paths they show.
bool isProcFolder(int folder) {
  struct statfs status {};
  return ::fstatfs(folder, &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// Follows the symbolic links at the end of the target's path, each one from
// the folder it is in: the target then names the file they lead to (which
// need not exist) in its own folder. Where a link cannot be followed (it
// cannot be read, stands for an open file, leads to a path that ends in no
// name or through a folder that cannot be opened, or there are too many), the
// target stays the path itself, and opening it in place leaves the links to
// the system.
void followLinks(OutputTarget& target) {
  int folder = target.folder;
  std::string name = target.name;
  bool followed = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      followed = errno == ENOENT;
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      followed = true;
      break;
    }
    if (isProcFolder(folder)) {
      break;
    }
    char text[PATH_MAX];
    const ssize_t size = ::readlinkat(folder, name.c_str(), text, sizeof text);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof text) {
      break;
    }
    const std::string link(text, static_cast<std::size_t>(size));
    if (!endsInAName(link)) {
      break;
    }
    const int next = openFolder(link.front() == '/' ? AT_FDCWD : folder, folderOf(link));
    if (next < 0) {
      break;
    }
    if (folder != target.folder) {
      ::close(folder);
    }
    folder = next;
    name = nameOf(link);
  }
  if (folder == target.folder) {
    return;
  }
  if (followed) {
    std::swap(folder, target.folder);
    target.name = std::move(name);
  }
  ::close(folder);
}

}  // namespace

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : path(std::move(other.path)),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      error(other.error),
      options(other.options) {}

OutputTarget::~OutputTarget() {
  if (folder >= 0) {
    ::close(folder);
  }
}

OutputTarget prepareOutputTarget(const std::string& path, const OutputOptions& options) {
  OutputTarget target;
  target.path = path;
  target.options = options;
  if (path.size() >= PATH_MAX) {
    // Longer than the system takes a path: it fails as opening it would, even
    // where its folder could be opened.
    target.error = ENAMETOOLONG;
    return target;
  }
  if (!endsInAName(path)) {
    target.folder = AT_FDCWD;
    target.name = path;
    return target;
  }
  target.folder = openFolder(AT_FDCWD, folderOf(path));
  if (target.folder < 0) {
    target.error = errno;
    return target;
  }
  target.name = nameOf(path);
  followLinks(target);
  return target;
}

}  // namespace obj2qvr
