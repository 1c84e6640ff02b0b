// A library preloaded into the dynamically linked test build of the tool
// (LD_PRELOAD) that makes chosen system calls fail, for faults that no file
// system here produces on demand. It does nothing unless the environment asks:
//
//   FAULT_SHIM_FAIL_CLOSE=ERRNO   a close of a regular file opened for writing
//                                 releases the descriptor, as close always
//                                 does, and then reports error number ERRNO.
//   FAULT_SHIM_READ_FILE=PATH     reads of the file at PATH (any descriptor
//   FAULT_SHIM_READ_ERROR_AT=X    open on it, found by device and inode) fail
//                                 from byte X on with EIO: a read that starts
//                                 before X returns the bytes before X, as a
//                                 disk returns what it read before a bad
//                                 sector, and one that starts at or after X
//                                 fails.
//   FAULT_SHIM_READ_ERROR_FROM_READ=N  with the two above: the first N - 1
//                                 reads that start at or before byte X and
//                                 reach it read it, and what follows, whole;
//                                 the later ones, and every read that starts
//                                 after X, fail as above, as on a disk whose
//                                 sector goes bad while the file is read.
//   FAULT_SHIM_WRITE_FAILS_ONCE_AT=X  a write to a regular file opened for
//                                 writing (not a standard stream) that reaches
//                                 byte X of it stops there, writing the bytes
//                                 before X; the first write that starts at X
//                                 fails with ENOSPC, as on a disk that is full
//                                 for a moment, and every later one goes
//                                 through.
//   FAULT_SHIM_FAIL_SETXATTR=NAME=ERRNO
//                                 setting the extended attribute NAME on a
//                                 descriptor (fsetxattr) fails with ERRNO.
//   FAULT_SHIM_FAIL_LISTXATTR=ERRNO
//                                 listing a file's extended attributes
//                                 (flistxattr, listxattr) fails with ERRNO.
//
// The tool reads through read and pread only and writes through write and
// pwrite (never the C library's streams), so those, close and the extended
// attribute calls above are all that need to be caught.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using CloseFunction = int (*)(int);
using ReadFunction = ssize_t (*)(int, void*, size_t);
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using FsetxattrFunction = int (*)(int, const char*, const void*, size_t, int);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

struct Settings {
  int close_error = 0;
  bool read_fault = false;
  dev_t read_device = 0;
  ino_t read_inode = 0;
  std::uint64_t read_error_at = 0;
  std::string setxattr_name;
  int setxattr_error = 0;
  int listxattr_error = 0;
  std::uint64_t read_error_from_read = 1;
  bool write_fault = false;
  std::uint64_t write_fails_at = 0;
};

const Settings& settings() {
  static const Settings loaded = [] {
    Settings s;
    if (const char* close_error = std::getenv("FAULT_SHIM_FAIL_CLOSE")) {
      s.close_error = std::atoi(close_error);
    }
    const char* read_file = std::getenv("FAULT_SHIM_READ_FILE");
    const char* read_error_at = std::getenv("FAULT_SHIM_READ_ERROR_AT");
    struct stat status {};
    if (read_file != nullptr && read_error_at != nullptr && ::stat(read_file, &status) == 0) {
      s.read_fault = true;
      s.read_device = status.st_dev;
      s.read_inode = status.st_ino;
      s.read_error_at = std::strtoull(read_error_at, nullptr, 10);
      if (const char* from_read = std::getenv("FAULT_SHIM_READ_ERROR_FROM_READ")) {
        s.read_error_from_read = std::strtoull(from_read, nullptr, 10);
      }
    }
    if (const char* write_fails_at = std::getenv("FAULT_SHIM_WRITE_FAILS_ONCE_AT")) {
      s.write_fault = true;
      s.write_fails_at = std::strtoull(write_fails_at, nullptr, 10);
    }
    if (const char* setxattr = std::getenv("FAULT_SHIM_FAIL_SETXATTR")) {
      const char* equals = std::strrchr(setxattr, '=');
      if (equals != nullptr) {
        s.setxattr_name.assign(setxattr, equals);
        s.setxattr_error = std::atoi(equals + 1);
      }
    }
    if (const char* listxattr = std::getenv("FAULT_SHIM_FAIL_LISTXATTR")) {
      s.listxattr_error = std::atoi(listxattr);
    }
    return s;
  }();
  return loaded;
}

bool isFaultyInput(int fd) {
  const Settings& s = settings();
  struct stat status {};
  return s.read_fault && ::fstat(fd, &status) == 0 && status.st_dev == s.read_device &&
         status.st_ino == s.read_inode;
}

std::atomic<std::uint64_t> reads_of_the_bad_byte{0};

// How many of `size` bytes at `offset` may be read: all of them, those before
// the bad byte, or none (-1).
ssize_t readableBytes(std::uint64_t offset, size_t size) {
  const std::uint64_t bad = settings().read_error_at;
  if (offset <= bad && bad - offset < size && ++reads_of_the_bad_byte < settings().read_error_from_read) {
    return static_cast<ssize_t>(size);  // the byte still reads
  }
  if (offset >= bad) {
    return -1;
  }
  return static_cast<ssize_t>(bad - offset < size ? bad - offset : size);
}

bool isWrittenFile(int fd) {
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  return fd > 2 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &status) == 0 &&
         S_ISREG(status.st_mode);
}

std::atomic<bool> write_failed{false};

// How many of `size` bytes at `offset` may be written: all of them, those
// before the byte that fails once, or none (-1) the first time a write starts there.
ssize_t writableBytes(int fd, std::uint64_t offset, size_t size) {
  const Settings& s = settings();
  if (!s.write_fault || size == 0 || write_failed.load() || !isWrittenFile(fd)) {
    return static_cast<ssize_t>(size);
  }
  const std::uint64_t bad = s.write_fails_at;
  if (offset == bad) {
    return write_failed.exchange(true) ? static_cast<ssize_t>(size) : -1;
  }
  return static_cast<ssize_t>(offset < bad && bad - offset < size ? bad - offset : size);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
  static const WriteFunction real_write = next<WriteFunction>("write");
  const off_t position = settings().write_fault ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (position >= 0) {
    const ssize_t allowed = writableBytes(fd, static_cast<std::uint64_t>(position), size);
    if (allowed < 0) {
      errno = ENOSPC;
      return -1;
    }
    size = static_cast<size_t>(allowed);
  }
  return real_write(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static const PwriteFunction real_pwrite = next<PwriteFunction>("pwrite");
  if (offset >= 0) {
    const ssize_t allowed = writableBytes(fd, static_cast<std::uint64_t>(offset), size);
    if (allowed < 0) {
      errno = ENOSPC;
      return -1;
    }
    size = static_cast<size_t>(allowed);
  }
  return real_pwrite(fd, buffer, size, offset);
}

// With 64-bit file offsets the C library's pwrite is pwrite64 under another name.
ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  return pwrite(fd, buffer, size, offset);
}

int close(int fd) {
  static const CloseFunction real_close = next<CloseFunction>("close");
  const int error = settings().close_error;
  bool fail = false;
  if (error != 0) {
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    fail =
        flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  }
  const int result = real_close(fd);
  if (fail && result == 0) {
    errno = error;
    return -1;
  }
  return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
  static const ReadFunction real_read = next<ReadFunction>("read");
  if (size != 0 && isFaultyInput(fd)) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0) {
      const ssize_t allowed = readableBytes(static_cast<std::uint64_t>(position), size);
      if (allowed < 0) {
        errno = EIO;
        return -1;
      }
      size = static_cast<size_t>(allowed);
    }
  }
  return real_read(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const PreadFunction real_pread = next<PreadFunction>("pread");
  if (size != 0 && offset >= 0 && isFaultyInput(fd)) {
    const ssize_t allowed = readableBytes(static_cast<std::uint64_t>(offset), size);
    if (allowed < 0) {
      errno = EIO;
      return -1;
    }
    size = static_cast<size_t>(allowed);
  }
  return real_pread(fd, buffer, size, offset);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  static const FsetxattrFunction real_fsetxattr = next<FsetxattrFunction>("fsetxattr");
  if (settings().setxattr_error != 0 && settings().setxattr_name == name) {
    errno = settings().setxattr_error;
    return -1;
  }
  return real_fsetxattr(fd, name, value, size, flags);
}

ssize_t flistxattr(int fd, char* list, size_t size) noexcept {
  using Function = ssize_t (*)(int, char*, size_t);
  static const Function real_flistxattr = next<Function>("flistxattr");
  if (settings().listxattr_error != 0) {
    errno = settings().listxattr_error;
    return -1;
  }
  return real_flistxattr(fd, list, size);
}

ssize_t listxattr(const char* path, char* list, size_t size) noexcept {
  using Function = ssize_t (*)(const char*, char*, size_t);
  static const Function real_listxattr = next<Function>("listxattr");
  if (settings().listxattr_error != 0) {
    errno = settings().listxattr_error;
    return -1;
  }
  return real_listxattr(path, list, size);
}

// With 64-bit file offsets the C library's pread is pread64 under another name.
ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) { return pread(fd, buffer, size, offset); }

}  // extern "C"
