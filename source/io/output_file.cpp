#include "output_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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
// Signals: a named temporary file is removed when a signal ends the run, and
// once the new file is in place no signal ends it

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// ".obj2qvr-", ten letters and digits, ".tmp", and the terminating zero.
constexpr std::size_t kTemporaryNameSize = 24;

// The named temporary file that the handler removes, armed only while the file
// exists: its folder's descriptor and a copy of its name in static memory, for
// the handler may read nothing else.
volatile sig_atomic_t g_armed_folder = -1;
char g_armed_name[kTemporaryNameSize];
volatile sig_atomic_t g_armed = 0;

// Only async-signal-safe calls. With the default action back, the signal raised
// again (delivered once the handler returns) ends the process as it would have.
void removeTemporaryOnSignal(int signal_number) {
  if (g_armed != 0) {
    ::unlinkat(g_armed_folder, g_armed_name, 0);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void ignoreAfterTheCommit(int /*signal_number*/) {}

// Gives every cleanup signal that was not ignored when the tool started
// `handler`. A signal that was ignored (nohup, a background job) stays ignored.
void handleCleanupSignals(void (*handler)(int), int flags) {
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Which handler the cleanup signals have: none (the default action), the one
// that removes a named temporary file, or the one of a run that has succeeded.
enum class Handlers { Default, RemoveTemporary, AfterTheCommit };
Handlers g_handlers = Handlers::Default;

// Installed when a named temporary file is made.
void installCleanupHandlers() {
  if (g_handlers != Handlers::RemoveTemporary) {
    g_handlers = Handlers::RemoveTemporary;
    handleCleanupSignals(removeTemporaryOnSignal, 0);
  }
}

// Once the new file is in place the run has succeeded: a signal from then on,
// or one held back during the rename, changes nothing. A handler that does
// nothing takes it, rather than SIG_IGN, which programs that the process might
// start would inherit; SA_RESTART lets a write of the success line that waits
// for a blocked standard output go on waiting.
void absorbCleanupSignals() {
  if (g_handlers != Handlers::AfterTheCommit) {
    g_handlers = Handlers::AfterTheCommit;
    handleCleanupSignals(ignoreAfterTheCommit, SA_RESTART);
  }
}

void arm(int folder, const std::string& name) {
  assert(g_armed == 0 && "one named temporary file at a time");
  assert(name.size() < sizeof g_armed_name);
  std::memcpy(g_armed_name, name.c_str(), name.size() + 1);
  g_armed_folder = folder;
  g_armed = 1;
}

// Holds SIGINT, SIGTERM and SIGHUP back while a temporary file gets or loses its
// name, so that the handler never sees a name half made, and no signal can end
// the run between the link and the rename of an unnamed file. The thread that
// holds them is the only one then: the reading's threads are joined before the
// file is finished.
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
// Paths and folders

// `path` up to and including its last slash; empty for a name without a folder.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `path` after its last slash.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }  // npos + 1 is 0

// Whether the last component of `path` can name a new file: not empty (a path
// ending in a slash), not "." and not "..".
bool endsInAName(const std::string& path) {
  std::string_view name(path);
  name.remove_prefix(path.rfind('/') + 1);
  return !name.empty() && name != "." && name != "..";
}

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

bool procIsMounted() {
  struct statfs status {};
  return ::statfs("/proc", &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

std::string descriptorPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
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

// ".obj2qvr-", ten letters and digits, ".tmp": telling whoever finds one (left
// by SIGKILL) where it came from. The letters come from the clock and the
// process number; they need not be unpredictable, since a name that is taken
// already is never used (O_EXCL, linkat) and the next one is tried.
std::string temporaryName() {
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
  std::string name = ".obj2qvr-";
  for (int i = 0; i < 10; ++i) {
    name.push_back(kLetters[bits % 62]);
    bits /= 62;
  }
  name += ".tmp";
  assert(name.size() + 1 == kTemporaryNameSize);
  return name;
}

// ---------------------------------------------------------------------------
// Which files are replaced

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

// Whether CAP_FOWNER is in the process's effective set, as capget(2) tells it.
bool hasFileOwnerCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return ::geteuid() == 0;
  }
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether the folder's sticky bit keeps this user from renaming anything over
// `old`, by the rule the system goes by: in a sticky folder only the file's
// owner, the folder's owner and a process with CAP_FOWNER may remove or
// replace a file.
bool stickyFolderKeeps(int folder, const struct stat& old) {
  const uid_t user = ::geteuid();
  if (old.st_uid == user) {
    return false;
  }
  struct stat status {};
  if (::fstat(folder, &status) != 0 || (status.st_mode & S_ISVTX) == 0 || status.st_uid == user) {
    return false;
  }
  return !hasFileOwnerCapability();
}

// ---------------------------------------------------------------------------
// Creating the file

int createUnnamed(mode_t mode, OutputFile& file) {
  int fd = -1;
  do {
    fd = ::openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;  // EOPNOTSUPP or EISDIR where there are no unnamed files
  }
  // The file gets its name through /proc/self/fd at the end; without /proc a
  // named file serves.
  if (!procIsMounted()) {
    ::close(fd);
    return ENOENT;
  }
  file.fd = fd;
  file.placement = OutputPlacement::Unnamed;
  return 0;
}

int createNamed(mode_t mode, OutputFile& file) {
  installCleanupHandlers();
  CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    int fd = ::openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      arm(file.folder, name);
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

// The extended attributes of a file: read through a descriptor, or through the
// path of one where the file may not be read.
struct AttributeSource {
  int fd = -1;
  std::string path;  // when not empty, the attributes are read through it
};

// The names of the file's extended attributes ("a\0b\0"); answers 0 or the
// error number. Asked again when the list grows between the two calls.
int listAttributes(const AttributeSource& source, std::string& names) {
  for (;;) {
    ssize_t size = source.path.empty() ? ::flistxattr(source.fd, nullptr, 0)
                                       : ::listxattr(source.path.c_str(), nullptr, 0);
    if (size < 0) {
      return errno;
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) {
      return 0;
    }
    size = source.path.empty() ? ::flistxattr(source.fd, names.data(), names.size())
                               : ::listxattr(source.path.c_str(), names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
  }
}

int getAttribute(const AttributeSource& source, const char* name, std::string& value) {
  for (;;) {
    ssize_t size = source.path.empty() ? ::fgetxattr(source.fd, name, nullptr, 0)
                                       : ::getxattr(source.path.c_str(), name, nullptr, 0);
    if (size < 0) {
      return errno;
    }
    value.resize(static_cast<std::size_t>(size));
    size = source.path.empty() ? ::fgetxattr(source.fd, name, value.data(), value.size())
                               : ::getxattr(source.path.c_str(), name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
  }
}

// Whether the names list ("a\0b\0") holds `name`.
bool listHolds(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    if (names.substr(at, end - at) == name) {
      return true;
    }
    at = end == std::string_view::npos ? names.size() : end + 1;
  }
  return false;
}

// The attributes in the "system." namespace are the file's access control
// lists (POSIX ACLs, and NFSv4 and CIFS ones where the file system has them):
// without them the new file could be more open than the old one.
bool isAccessRule(std::string_view name) { return name.starts_with("system."); }

// The file capabilities are not carried over, as the set-user-ID bits are
// not: they would give the new content privileges. (The system takes them
// from a file at its first write anyway, and a user who may not set them
// would only be warned.)
bool isPrivilege(std::string_view name) { return name == "security.capability"; }

// Gives the new file `fd` the extended attributes of `old_name` in `folder`, and
// takes from it the access control list that its folder's default ACL gave it
// and the old file lacks. Answers the error of an access control list that
// could not be carried over; every other attribute that could not be is listed
// in `uncopied`.
int copyAttributes(int fd, int folder, const std::string& old_name,
                   std::vector<UncopiedAttribute>& uncopied) {
  AttributeSource old;
  old.fd = ::openat(folder, old_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old.fd < 0 && errno != ENOENT) {
    // A file that may be written but not read: its attributes through its path
    // in /proc, which an O_PATH descriptor stands for.
    const int error = errno;
    old.fd = ::openat(folder, old_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (old.fd >= 0 && !procIsMounted()) {
      ::close(old.fd);
      return error;
    }
    old.path = old.fd >= 0 ? descriptorPath(old.fd) : std::string();
  }
  if (old.fd < 0) {
    return errno == ENOENT ? 0 : errno;  // gone meanwhile: nothing to carry over
  }
  std::string old_names;
  std::string new_names;
  int error = listAttributes(old, old_names);
  if (error == ENOTSUP) {
    error = 0;
    old_names.clear();
  }
  if (error == 0) {
    error = listAttributes(AttributeSource{fd, {}}, new_names);
    if (error == ENOTSUP) {
      error = 0;
      new_names.clear();
    }
  }
  std::string value;
  std::string present;
  for (std::size_t at = 0; error == 0 && at < old_names.size();
       at += std::strlen(old_names.c_str() + at) + 1) {
    const char* name = old_names.c_str() + at;
    if (isPrivilege(name)) {
      continue;
    }
    int failed = getAttribute(old, name, value);
    if (failed == ENODATA) {
      continue;  // removed meanwhile
    }
    if (failed == 0 && listHolds(new_names, name) &&
        getAttribute(AttributeSource{fd, {}}, name, present) == 0 && present == value) {
      continue;  // the new file has it already (a security label given to every new file)
    }
    if (failed == 0 && ::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
      failed = errno;
    }
    if (failed != 0) {
      if (isAccessRule(name)) {
        error = failed;
      } else {
        uncopied.push_back({name, failed});
      }
    }
  }
  for (std::size_t at = 0; error == 0 && at < new_names.size();
       at += std::strlen(new_names.c_str() + at) + 1) {
    const char* name = new_names.c_str() + at;
    if (isAccessRule(name) && !listHolds(old_names, name) && ::fremovexattr(fd, name) != 0 &&
        errno != ENODATA) {
      error = errno;
    }
  }
  ::close(old.fd);
  return error;
}

// The new file replaces `old`: it gets the old file's extended attributes, its
// permission bits (which the file-creation mask may have taken from it), and
// last its owner and group where the system allows (as root; the group alone
// when the user is in it): until then the file is the user's own, whose
// attributes the user may set, also without CAP_FOWNER.
OutputResult keepAttributes(OutputFile& file, const std::string& old_name, const struct stat& old) {
  if (int error = copyAttributes(file.fd, file.folder, old_name, file.uncopied); error != 0) {
    return {error, OutputStep::AccessRules};
  }
  struct stat status {};
  if (::fchmod(file.fd, old.st_mode & 0777) != 0 || ::fstat(file.fd, &status) != 0) {
    return {errno, OutputStep::Open};
  }
  if ((status.st_uid != old.st_uid || status.st_gid != old.st_gid) &&
      ::fchown(file.fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] int ignored = ::fchown(file.fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return {};
}

// A new file in the target's folder, to be renamed over the file it names;
// `old` is that file, if any.
OutputResult createBeside(const OutputTarget& target, const struct stat* old, OutputFile& file) {
  file.folder = ::fcntl(target.folder, F_DUPFD_CLOEXEC, 0);
  if (file.folder < 0) {
    return {errno, OutputStep::Open};
  }
  // Never more open than the file it replaces, even for a moment: the owner's
  // bits alone until its access rules are in place (a default ACL of the
  // folder gives a new file entries the old one may not have).
  const mode_t mode = old != nullptr ? (old->st_mode & 0700) : 0666;
  OutputResult result{EOPNOTSUPP, OutputStep::Open};
  if (g_use_unnamed_files) {
    result.error = createUnnamed(mode, file);
  }
  if (result.error != 0) {
    result.error = createNamed(mode, file);
  }
  if (result.error == 0 && old != nullptr) {
    result = keepAttributes(file, target.name, *old);
  }
  if (result.error != 0) {
    abandonOutputFile(file);
    return result;
  }
  file.name = target.name;
  file.replaces_file = old != nullptr;
  return result;
}

// What opening a stream in mode "wb" does: create with 0666 less the umask, or truncate.
int openInPlace(const OutputTarget& target, OutputFile& file) {
  int fd = -1;
  do {
    fd = ::openat(target.folder, target.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;
  }
  file.fd = fd;
  file.placement = OutputPlacement::InPlace;
  return 0;
}

// The folder refuses new files, but the output itself may still be writable.
bool refusedForPermission(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// ---------------------------------------------------------------------------
// Finishing the file

// Closes the file and answers the close's error number.
int closeChecked(OutputFile& file) {
  int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

// Only while the cleanup signals are held.
void removeTemporary(OutputFile& file) {
  if (!file.temporary.empty()) {
    ::unlinkat(file.folder, file.temporary.c_str(), 0);
    file.temporary.clear();
    g_armed = 0;
  }
}

void closeFolder(OutputFile& file) {
  if (file.folder >= 0) {
    ::close(std::exchange(file.folder, -1));
  }
}

// Gives the unnamed file a name, as open(2) describes for O_TMPFILE: by its
// descriptor alone where the kernel lets the file's opener do so (Linux 6.10 and
// later; the cheaper way), otherwise through its link in /proc/self/fd.
int linkUnnamed(OutputFile& file) {
  bool by_descriptor = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    int linked = by_descriptor ? ::linkat(file.fd, "", file.folder, name.c_str(), AT_EMPTY_PATH) : -1;
    if (linked != 0 && (!by_descriptor || errno == ENOENT)) {
      by_descriptor = false;
      linked =
          ::linkat(AT_FDCWD, descriptorPath(file.fd).c_str(), file.folder, name.c_str(), AT_SYMLINK_FOLLOW);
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

// Starts writing the file at `name` out to the disk, without waiting for it.
void startWriteback(int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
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
  const char* name = file.name.c_str();
  if (file.replaces_file && ::renameat2(file.folder, temporary, file.folder, name, RENAME_EXCHANGE) == 0) {
    if (::unlinkat(file.folder, temporary, 0) != 0) {
      // A folder took the output's name meanwhile: it gets its name back.
      int error = errno;
      ::renameat2(file.folder, temporary, file.folder, name, RENAME_EXCHANGE);
      return error;
    }
    startWriteback(file.folder, name);
    return 0;
  }
  // Nothing to replace, the old file is gone, or the file system cannot swap names.
  return ::renameat(file.folder, temporary, file.folder, name) == 0 ? 0 : errno;
}

}  // namespace

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : path(std::move(other.path)),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      error(other.error) {}

OutputTarget::~OutputTarget() {
  if (folder >= 0) {
    ::close(folder);
  }
}

OutputTarget prepareOutputTarget(const std::string& path) {
  OutputTarget target;
  target.path = path;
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

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      placement(other.placement),
      is_standard_output(other.is_standard_output),
      replaces_file(other.replaces_file),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      temporary(std::move(other.temporary)),
      uncopied(std::move(other.uncopied)) {
  other.temporary.clear();
}

OutputFile::~OutputFile() { abandonOutputFile(*this); }

namespace {

OutputResult createOutput(const OutputTarget& target, OutputFile& file, bool new_file_only) {
  if (target.error != 0) {
    return {target.error, OutputStep::Open};
  }
  const int folder = target.folder;
  const char* name = target.name.c_str();
  struct stat status {};
  bool exists = ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  int error = exists ? 0 : errno;
  const bool is_link = exists && S_ISLNK(status.st_mode);
  if (is_link) {
    exists = ::fstatat(folder, name, &status, 0) == 0;
    error = exists ? 0 : errno;
  }
  file.is_standard_output = exists && isStandardOutput(status);

  // A regular file, or nothing yet, is replaced by a new file; everything else
  // is written in place, and so is a symbolic link that was not followed when
  // the run started: the system follows it as a shell's '>' would.
  bool replace = !is_link && folder != AT_FDCWD &&
                 (exists ? S_ISREG(status.st_mode) && !file.is_standard_output : error == ENOENT);
  // A file that may not be written is not replaced either (opening it tells
  // why), nor one that the sticky bit of its folder keeps this user from
  // replacing, which may still be written.
  if (replace && exists &&
      (::faccessat(folder, name, W_OK, AT_EACCESS) != 0 || stickyFolderKeeps(folder, status))) {
    replace = false;
  }
  if (replace) {
    const OutputResult result = createBeside(target, exists ? &status : nullptr, file);
    if (result.error == 0 || result.step != OutputStep::Open || !refusedForPermission(result.error) ||
        new_file_only) {
      return result;
    }
  }
  if (new_file_only) {
    return {kWouldWriteInPlace, OutputStep::Open};
  }
  return {openInPlace(target, file), OutputStep::Open};
}

}  // namespace

OutputResult createOutputFile(const OutputTarget& target, OutputFile& file) {
  return createOutput(target, file, false);
}

int createNewOutputFile(const OutputTarget& target, OutputFile& file) {
  return createOutput(target, file, true).error;
}

OutputResult finishOutputFile(OutputFile& file) {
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
      closeFolder(file);
      return {error, OutputStep::Link};
    }
  }
  if (int error = closeChecked(file); error != 0) {
    removeTemporary(file);
    closeFolder(file);
    return {error, OutputStep::Close};
  }
  if (int error = putInPlace(file); error != 0) {
    removeTemporary(file);
    closeFolder(file);
    return {error, OutputStep::Rename};
  }
  // The commit: the new file is at the output path, and the run has succeeded.
  absorbCleanupSignals();
  file.temporary.clear();
  g_armed = 0;
  closeFolder(file);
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
  closeFolder(file);
}

void useUnnamedTemporaryFiles(bool use) { g_use_unnamed_files = use; }

}  // namespace obj2qvr
