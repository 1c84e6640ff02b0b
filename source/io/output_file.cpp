#include "output_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "output_attributes.hpp"
#include "temporary_file.hpp"

namespace obj2qvr {

namespace {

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

// A new file in the target's folder, to be renamed over the file it names;
// `old` is that file, if any.
OutputError createBeside(const OutputTarget& target, const struct stat* old, PlacedFile& file) {
  file.folder = ::fcntl(target.folder, F_DUPFD_CLOEXEC, 0);
  if (file.folder < 0) {
    return {errno, OutputStep::Open, 0};
  }
  // Never more open than the file it replaces, even for a moment: the owner's
  // bits alone until its access rules are in place (a default ACL of the
  // folder gives a new file entries the old one may not have).
  const mode_t mode = old != nullptr ? (old->st_mode & 0700) : 0666;
  OutputError result{EOPNOTSUPP, OutputStep::Open, 0};
  if (target.options.unnamed_temporary_files) {
    result.error_number = createUnnamed(mode, file);
  }
  if (result.error_number != 0) {
    result.error_number = createNamed(mode, file);
  }
  if (result.error_number == 0 && old != nullptr) {
    result = keepAccessRules(file, target.name, *old);
  }
  if (result.error_number != 0) {
    abandonOutputFile(file);
    return result;
  }
  file.name = target.name;
  file.replaces_file = old != nullptr;
  return result;
}

// What opening a stream in mode "wb" does: create with 0666 less the umask, or truncate.
int openInPlace(const OutputTarget& target, PlacedFile& file) {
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

OutputError createOutput(const OutputTarget& target, PlacedFile& file, bool new_file_only) {
  if (target.error != 0) {
    return {target.error, OutputStep::Open, 0};
  }
  file.ignore_signals_after_commit = target.options.ignore_signals_after_commit;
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
    const OutputError result = createBeside(target, exists ? &status : nullptr, file);
    if (result.error_number == 0 || result.step != OutputStep::Open ||
        !refusedForPermission(result.error_number) || new_file_only) {
      return result;
    }
  }
  if (new_file_only) {
    return {kWouldWriteInPlace, OutputStep::Open, 0};
  }
  return {openInPlace(target, file), OutputStep::Open, 0};
}

// ---------------------------------------------------------------------------
// Writing and finishing the file

// Closes the file and answers the close's error number.
int closeChecked(PlacedFile& file) {
  int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

void closeFolder(PlacedFile& file) {
  if (file.folder >= 0) {
    ::close(std::exchange(file.folder, -1));
  }
}

// Hands `size` bytes to the file, retrying partial writes: at the file's
// position, or at `offset`.
int writeAllTo(int fd, const void* data, std::size_t size, const std::uint64_t* offset,
               std::size_t& accepted) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  accepted = 0;
  while (accepted < size) {
    ssize_t written = offset == nullptr ? ::write(fd, bytes + accepted, size - accepted)
                                        : ::pwrite(fd, bytes + accepted, size - accepted,
                                                   static_cast<off_t>(*offset + accepted));
    if (written > 0) {
      accepted += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return written < 0 ? errno : EIO;
    }
  }
  return 0;
}

// A new file's disk space is asked for ahead of its writes, in stretches
// (fallocate, keeping the size): ext4 then maps a stretch of blocks at once
// rather than each page as a write lands in it, which makes writing a large
// output about a quarter cheaper. Outputs of 16 MiB or less are left alone:
// there the calls cost more than they save (half a millisecond of a 6 ms run
// that writes 2 MB). The stretch doubles up to
// kReserveAheadMost past the end of the write that asks; what lies past the
// file's end when it is finished is given back then. Only advice: the first
// refusal (a full disk, a file system without it) ends it, and the writes meet
// the disk as they would have.
constexpr std::uint64_t kReserveFrom = std::uint64_t{16} << 20;
constexpr std::uint64_t kReserveAheadMost = std::uint64_t{16} << 20;

void reserveThrough(const PlacedFile& file, std::uint64_t end) {
#if defined(__linux__) && !defined(OBJ2QVR_PORTABLE_POSIX)
  if (file.placement == OutputPlacement::InPlace || end <= kReserveFrom) {
    return;
  }
  std::uint64_t reserved = file.reserved.load(std::memory_order_relaxed);
  // Whichever thread moves the mark asks for the stretch; the others write on.
  while (end > reserved && reserved != PlacedFile::kNoReserving) {
    const std::uint64_t target = end + (end < kReserveAheadMost ? end : kReserveAheadMost);
    if (file.reserved.compare_exchange_weak(reserved, target, std::memory_order_relaxed)) {
      if (::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved),
                      static_cast<off_t>(target - reserved)) != 0) {
        file.reserved.store(PlacedFile::kNoReserving, std::memory_order_relaxed);
      }
      return;
    }
  }
#else
  (void)file;
  (void)end;
#endif
}

// Gives back the space asked for past the file's end (a truncation to the
// size it has drops the blocks after it), once no write can come.
void releaseReserved(PlacedFile& file) {
  if (file.reserved.exchange(0, std::memory_order_relaxed) == 0) {
    return;
  }
  struct stat status {};
  if (::fstat(file.fd, &status) == 0) {
    ::ftruncate(file.fd, status.st_size);
  }
}

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      placement(other.placement),
      is_standard_output(other.is_standard_output),
      replaces_file(other.replaces_file),
      ignore_signals_after_commit(other.ignore_signals_after_commit),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      temporary(std::move(other.temporary)),
      armed_slot(std::exchange(other.armed_slot, -1)),
      position(other.position),
      reserved(other.reserved.load(std::memory_order_relaxed)),
      uncopied(std::move(other.uncopied)) {
  other.temporary.clear();
}

PlacedFile::~PlacedFile() { abandonOutputFile(*this); }

OutputError createOutputFile(const OutputTarget& target, PlacedFile& file) {
  return createOutput(target, file, false);
}

int createNewOutputFile(const OutputTarget& target, PlacedFile& file) {
  return createOutput(target, file, true).error_number;
}

int writeOutput(PlacedFile& file, const void* data, std::size_t size, std::size_t& accepted) {
  reserveThrough(file, file.position + size);
  const int error = writeAllTo(file.fd, data, size, nullptr, accepted);
  file.position += accepted;
  return error;
}

int writeOutputAt(const PlacedFile& file, const void* data, std::size_t size, std::uint64_t offset,
                  std::size_t& accepted) {
  reserveThrough(file, offset + size);
  return writeAllTo(file.fd, data, size, &offset, accepted);
}

void cutOutputBackTo(PlacedFile& file, std::uint64_t size) {
  // A write failed: the file is written again from here as it comes, with no
  // space asked for ahead (the truncation gives back what was).
  file.reserved.store(PlacedFile::kNoReserving, std::memory_order_relaxed);
  ::ftruncate(file.fd, static_cast<off_t>(size));
  ::lseek(file.fd, static_cast<off_t>(size), SEEK_SET);
  file.position = size;
}

OutputError finishOutputFile(PlacedFile& file) {
  if (file.fd < 0) {
    return {EBADF, OutputStep::Close, 0};
  }
  if (file.placement == OutputPlacement::InPlace) {
    return {closeChecked(file), OutputStep::Close, 0};
  }
  releaseReserved(file);
  CleanupSignalsHeld held;
  if (file.placement == OutputPlacement::Unnamed) {
    if (int error = linkUnnamed(file); error != 0) {
      ::close(std::exchange(file.fd, -1));
      closeFolder(file);
      return {error, OutputStep::Link, 0};
    }
  }
  if (int error = closeChecked(file); error != 0) {
    removeTemporary(file);
    closeFolder(file);
    return {error, OutputStep::Close, 0};
  }
  if (int error = putInPlace(file); error != 0) {
    removeTemporary(file);
    closeFolder(file);
    return {error, OutputStep::Rename, 0};
  }
  // The commit: the new file is at the output path, and the run has succeeded.
  if (file.ignore_signals_after_commit) {
    absorbCleanupSignals();
  }
  closeFolder(file);
  return {};
}

void abandonOutputFile(PlacedFile& file) noexcept {
  if (file.fd >= 0) {
    ::close(std::exchange(file.fd, -1));
  }
  if (!file.temporary.empty()) {
    CleanupSignalsHeld held;
    removeTemporary(file);
  }
  closeFolder(file);
}

}  // namespace obj2qvr
