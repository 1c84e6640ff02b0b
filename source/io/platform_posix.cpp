// The platform on a POSIX system. What only Linux has (unlocked stream
// writes, memrchr, huge-page advice, an affinity set of any size) is used
// where the build runs there; a build with OBJ2QVR_PORTABLE_POSIX takes the
// plain POSIX ways everywhere, as on the systems that lack those.
#include "platform.hpp"

#include "processor_count.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && !defined(OBJ2QVR_PORTABLE_POSIX)
#define OBJ2QVR_LINUX_EXTRAS 1
#include <sched.h>
#else
#define OBJ2QVR_LINUX_EXTRAS 0
#endif

namespace obj2qvr::platform {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

}  // namespace

int openForReading(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
#ifdef POSIX_FADV_SEQUENTIAL
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
#endif
  return fd;
}

bool statusOf(int fd, FileStatus& status) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return false;
  }
  status.regular = S_ISREG(info.st_mode);
  status.folder = S_ISDIR(info.st_mode);
  status.version = {static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                    nanoseconds(info.st_ctim)};
  return true;
}

long long readSome(int fd, void* destination, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, destination, size);
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

long long readAt(int fd, void* destination, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, destination, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

void closeDescriptor(int fd) noexcept { ::close(fd); }

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return written < 0 ? errno : EIO;
    }
  }
  return 0;
}

const char* lastByte(const char* data, std::size_t size, char byte) noexcept {
#if OBJ2QVR_LINUX_EXTRAS
  return static_cast<const char*>(::memrchr(data, byte, size));
#else
  while (size > 0) {
    if (data[--size] == byte) {
      return data + size;
    }
  }
  return nullptr;
#endif
}

void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept {
  return std::aligned_alloc(alignment, bytes);
}

void freeAligned(void* block) noexcept { std::free(block); }

void adviseHugePages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#if OBJ2QVR_LINUX_EXTRAS && defined(MADV_HUGEPAGE)
  ::madvise(block, bytes, MADV_HUGEPAGE);
#endif
}

const void* mapReadOnly(int fd, std::size_t size) noexcept {
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  ::posix_madvise(mapping, size, POSIX_MADV_SEQUENTIAL);
  return mapping;
}

void unmapReadOnly(const void* mapping, std::size_t size) noexcept {
  ::munmap(const_cast<void*>(mapping), size);
}

void prepareStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd`: the ones below it are open by now.
    // Read-only, so that writing to a closed standard output or error still
    // fails with "Bad file descriptor".
    if (::open("/dev/null", O_RDONLY) < 0) {
      ::open("/", O_RDONLY | O_DIRECTORY);  // no /dev in this root: a folder cannot be written either
    }
  }
  // A write past the file size limit (ulimit -f) then fails with "File too
  // large", which is reported, instead of ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
}

int writeToStream(std::FILE* stream, std::string_view bytes) {
  flockfile(stream);
  errno = 0;
#if OBJ2QVR_LINUX_EXTRAS
  std::size_t written = bytes.empty() ? 0 : fwrite_unlocked(bytes.data(), 1, bytes.size(), stream);
#else
  std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), stream);
#endif
  int error_number = errno;
  funlockfile(stream);
  return written == bytes.size() ? 0 : (error_number != 0 ? error_number : EIO);
}

unsigned affinityProcessorCount() {
#if OBJ2QVR_LINUX_EXTRAS
  // Room for far more processors than a cpu_set_t holds, as large machines have.
  constexpr int kMostProcessors = 8192;
  cpu_set_t* set = CPU_ALLOC(kMostProcessors);
  if (set == nullptr) {
    return 1;
  }
  const std::size_t size = CPU_ALLOC_SIZE(kMostProcessors);
  CPU_ZERO_S(size, set);
  int count = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 1;
  CPU_FREE(set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
#else
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
#endif
}

std::vector<std::string> utf8Arguments(int argc, const wchar_t* const* argv) {
  // A wide character holds a whole code point here.
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::string& text = arguments.emplace_back();
    for (const wchar_t* c = argv[i]; c != nullptr && *c != 0; ++c) {
      const auto point = static_cast<std::uint32_t>(*c);
      if (point < 0x80) {
        text += static_cast<char>(point);
      } else if (point < 0x800) {
        text += static_cast<char>(0xC0 | (point >> 6));
        text += static_cast<char>(0x80 | (point & 0x3F));
      } else if (point < 0x10000) {
        text += static_cast<char>(0xE0 | (point >> 12));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (point >> 18));
        text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
      }
    }
  }
  return arguments;
}

}  // namespace obj2qvr::platform

namespace obj2qvr {

unsigned usableProcessorCount() {
#if OBJ2QVR_LINUX_EXTRAS
  return usableProcessorCount("/proc/self/cgroup", "/sys/fs/cgroup");
#else
  return platform::affinityProcessorCount();
#endif
}

}  // namespace obj2qvr
