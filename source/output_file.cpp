#include "output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace obj2qvr {

namespace {

bool g_use_unnamed_files = true;

// ---------------------------------------------------------------------------
// Removing a named temporary file when a signal ends the run

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The named temporary file that the handler removes, armed only while the file
// exists. A copy in static memory: the handler may read nothing else.
char g_armed_path[PATH_MAX];
volatile sig_atomic_t g_armed = 0;

// Only async-signal-safe calls. With the default action back, the signal raised
// again (delivered once the handler returns) ends the process as it would have.
void removeTemporaryOnSignal(int signal_number) {
  if (g_armed != 0) {
    ::unlink(g_armed_path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Installed when the first named temporary file is made. A signal that was
// ignored when the tool started (nohup, a background job) stays ignored.
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = removeTemporaryOnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void arm(const std::string& path) {
  assert(g_armed == 0 && "one named temporary file at a time");
  if (path.size() < sizeof g_armed_path) {  // always so for a path that could be created
    std::memcpy(g_armed_path, path.c_str(), path.size() + 1);
    g_armed = 1;
  }
}

// Holds SIGINT, SIGTERM and SIGHUP back while a temporary file gets or loses its
// name, so that the handler never sees a name half made, and no signal can end
// the run between the link and the rename of an unnamed file.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kCleanupSignals) {
      sigaddset(&held, signal_number);
    }
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;
  ~CleanupSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// ---------------------------------------------------------------------------
// Paths

// `path` up to and including its last slash; empty for a name without a folder.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether the last component of `path` can name a new file: not empty (a path
// ending in a slash), not "." and not "..".
bool endsInAName(const std::string& path) {
  std::string_view name(path);
  name.remove_prefix(path.rfind('/') + 1);  // npos + 1 is 0
  return !name.empty() && name != "." && name != "..";
}

// Whether `folder` is in /proc, whose links (/proc/self/fd/N, which /dev/fd/N
// and /dev/stdout lead to) stand for open files, not for the paths they show.
bool isProc(const std::string& folder) {
  struct statfs status {};
  return ::statfs(folder.empty() ? "." : folder.c_str(), &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// Follows the symbolic links at the end of `path`, which then names the file
// they lead to (that file need not exist). Answers false when a link cannot be
// read, stands for an open file, or there are too many of them.
bool followLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(status.st_mode)) {
      return true;
    }
    if (isProc(folderOf(path))) {
      return false;
    }
    char text[PATH_MAX];
    ssize_t size = ::readlink(path.c_str(), text, sizeof text);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof text) {
      return false;
    }
    std::string link(text, static_cast<std::size_t>(size));
    path = link.front() == '/' ? std::move(link) : folderOf(path) + link;
  }
  return false;
}

// ".obj2qvr-", ten letters and digits, ".tmp", in `folder`: telling whoever
// finds one (left by SIGKILL) where it came from. The letters come from the
// clock and the process number; they need not be unpredictable, since a name
// that is taken already is never used (O_EXCL, linkat) and the next one is tried.
std::string temporaryName(const std::string& folder) {
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t bits = static_cast<std::uint64_t>(now.tv_nsec) ^
                       (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                       (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
  // The finishing steps of splitmix64, so that every letter depends on every bit.
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
  bits ^= bits >> 31;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = folder + ".obj2qvr-";
  for (int i = 0; i < 10; ++i) {
    name.push_back(kLetters[bits % 62]);
    bits /= 62;
  }
  name += ".tmp";
  return name;
}

// ---------------------------------------------------------------------------
// Creating the file

// Whether `status` is that of the file that standard output writes to.
bool isStandardOutput(const struct stat& status) {
  struct stat standard_output {};
  if (::fstat(STDOUT_FILENO, &standard_output) != 0 || standard_output.st_dev != status.st_dev ||
      standard_output.st_ino != status.st_ino) {
    return false;
  }
  // Standard output closed at the start is /dev/null opened read-only: nothing
  // printed there can land in the output.
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

std::string descriptorPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

int createUnnamed(const std::string& folder, mode_t mode, OutputFile& file) {
  int fd = -1;
  do {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;  // EOPNOTSUPP or EISDIR where there are no unnamed files
  }
  // The file gets its name through /proc/self/fd at the end; without /proc a
  // named file serves.
  if (!isProc("/proc")) {
    ::close(fd);
    return ENOENT;
  }
  file.fd = fd;
  file.placement = OutputPlacement::Unnamed;
  return 0;
}

int createNamed(const std::string& folder, mode_t mode, OutputFile& file) {
  installCleanupHandlers();
  CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName(folder);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      arm(name);
      file.fd = fd;
      file.placement = OutputPlacement::Named;
      file.temporary = std::move(name);
      return 0;
    }
    if (errno != EEXIST && errno != EINTR) {
      return errno;
    }
  }
  return EEXIST;
}

// The new file replaces `old`: it gets the old file's permission bits (which
// the file-creation mask may have taken from it), and its owner and group where
// the system allows (as root; the group alone when the user is in it).
int keepAttributes(int fd, const struct stat& old) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return errno;
  }
  if ((status.st_mode & 0777) != (old.st_mode & 0777) && ::fchmod(fd, old.st_mode & 0777) != 0) {
    return errno;
  }
  if ((status.st_uid != old.st_uid || status.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] int ignored = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return 0;
}

// A new file in the folder of `target`, to be renamed over it; `old` is the file
// that `target` names now, if any.
int createBeside(std::string target, const struct stat* old, OutputFile& file) {
  const std::string folder = folderOf(target);
  // Never more permissive than the file it replaces, even for a moment.
  const mode_t mode = old != nullptr ? (old->st_mode & 0777) : 0666;
  int error = EOPNOTSUPP;
  if (g_use_unnamed_files) {
    error = createUnnamed(folder, mode, file);
  }
  if (error != 0) {
    error = createNamed(folder, mode, file);
  }
  if (error == 0 && old != nullptr) {
    error = keepAttributes(file.fd, *old);
    if (error != 0) {
      abandonOutputFile(file);
    }
  }
  if (error == 0) {
    file.target = std::move(target);
    file.replaces_file = old != nullptr;
  }
  return error;
}

// What opening a stream in mode "wb" does: create with 0666 less the umask, or truncate.
int openInPlace(const std::string& path, OutputFile& file) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;
  }
  file.fd = fd;
  file.placement = OutputPlacement::InPlace;
  return 0;
}

// The folder refuses new files, but the output path itself may still be writable.
bool refusedForPermission(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Closes the file and answers the close's error number.
int closeChecked(OutputFile& file) {
  int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

// Only while the cleanup signals are held.
void removeTemporary(OutputFile& file) {
  if (!file.temporary.empty()) {
    ::unlink(file.temporary.c_str());
    file.temporary.clear();
    g_armed = 0;
  }
}

// Gives the unnamed file a name, as open(2) describes for O_TMPFILE: by its
// descriptor alone where the kernel lets the file's opener do so (Linux 6.10 and
// later; the cheaper way), otherwise through its link in /proc/self/fd.
int linkUnnamed(OutputFile& file) {
  const std::string folder = folderOf(file.target);
  bool by_descriptor = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName(folder);
    int linked = by_descriptor ? ::linkat(file.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) : -1;
    if (linked != 0 && (!by_descriptor || errno == ENOENT)) {
      by_descriptor = false;
      linked = ::linkat(AT_FDCWD, descriptorPath(file.fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked == 0) {
      file.temporary = std::move(name);
      return 0;
    }
    if (errno != EEXIST && errno != EINTR) {
      return errno;
    }
  }
  return EEXIST;
}

// Starts writing the file at `path` out to the disk, without waiting for it.
void startWriteback(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

// Renames the finished temporary file over the output. A file that replaces
// another swaps names with it, the old one is removed, and then the new one
// starts on its way to the disk, as a file truncated and written again does on
// ext4 when it is closed. (A plain rename over the old file makes ext4 send the
// new one to the disk first and then wait for the old one's writing while it
// frees it: slower when a run replaces the output of the run just before.)
int putInPlace(OutputFile& file) {
  const char* temporary = file.temporary.c_str();
  const char* target = file.target.c_str();
  if (file.replaces_file && ::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
    if (::unlink(temporary) != 0) {
      // A folder took the output path meanwhile: it gets its name back.
      int error = errno;
      ::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE);
      return error;
    }
    startWriteback(file.target);
    return 0;
  }
  // Nothing to replace, the old file is gone, or the file system cannot swap names.
  return ::rename(temporary, target) == 0 ? 0 : errno;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      placement(other.placement),
      is_standard_output(other.is_standard_output),
      replaces_file(other.replaces_file),
      target(std::move(other.target)),
      temporary(std::move(other.temporary)) {
  other.temporary.clear();
}

OutputFile::~OutputFile() { abandonOutputFile(*this); }

namespace {

int createOutput(const std::string& path, OutputFile& file, bool new_file_only) {
  struct stat status {};
  bool exists = ::lstat(path.c_str(), &status) == 0;
  int error = exists ? 0 : errno;
  const bool is_link = exists && S_ISLNK(status.st_mode);
  if (is_link) {
    exists = ::stat(path.c_str(), &status) == 0;
    error = exists ? 0 : errno;
  }
  file.is_standard_output = exists && isStandardOutput(status);

  // A regular file, or nothing yet, is replaced by a new file; everything else
  // is written in place.
  std::string target = path;
  bool replace = exists ? S_ISREG(status.st_mode) && !file.is_standard_output : error == ENOENT;
  if (replace && is_link) {
    replace = followLinks(target);
  }
  replace = replace && endsInAName(target);
  // A file that may not be written is not replaced either: opening it tells why.
  if (replace && exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    replace = false;
  }
  if (replace) {
    error = createBeside(std::move(target), exists ? &status : nullptr, file);
    if (error == 0 || !refusedForPermission(error) || new_file_only) {
      return error;
    }
  }
  return new_file_only ? kWouldWriteInPlace : openInPlace(path, file);
}

}  // namespace

int createOutputFile(const std::string& path, OutputFile& file) { return createOutput(path, file, false); }

int createNewOutputFile(const std::string& path, OutputFile& file) { return createOutput(path, file, true); }

OutputFinish finishOutputFile(OutputFile& file) {
  if (file.fd < 0) {
    return {EBADF, OutputStep::Close};
  }
  if (file.placement == OutputPlacement::InPlace) {
    return {closeChecked(file), OutputStep::Close};
  }
  CleanupSignalsHeld held;
  if (file.placement == OutputPlacement::Unnamed) {
    if (int error = linkUnnamed(file); error != 0) {
      ::close(std::exchange(file.fd, -1));
      return {error, OutputStep::Link};
    }
  }
  if (int error = closeChecked(file); error != 0) {
    removeTemporary(file);
    return {error, OutputStep::Close};
  }
  if (int error = putInPlace(file); error != 0) {
    removeTemporary(file);
    return {error, OutputStep::Rename};
  }
  file.temporary.clear();
  g_armed = 0;
  return {};
}

void abandonOutputFile(OutputFile& file) noexcept {
  if (file.fd >= 0) {
    ::close(std::exchange(file.fd, -1));
  }
  if (!file.temporary.empty()) {
    CleanupSignalsHeld held;
    removeTemporary(file);
  }
}

void useUnnamedTemporaryFiles(bool use) { g_use_unnamed_files = use; }

}  // namespace obj2qvr
