#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "failure.hpp"

namespace obj2qvr {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileVersion versionOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim)};
}

// What opening a stream in mode "r" does: read only, no creation. Raises
// "Cannot open file `PATH' in mode `r' (REASON)".
int openInputFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Failure failure(FailureKind::Input, "Cannot open file `" + path + "' in mode `r'" + errorSuffix(errno),
                    traces::kOpenInputFile);
    failure.place.path = path;
    throw failure;
  }
  return fd;
}

}  // namespace

InputFile::InputFile(const std::string& file_path) : fd(openInputFile(file_path)), path(file_path) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size = static_cast<std::uint64_t>(status.st_size);
    opened = versionOf(status);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() { close(); }

void InputFile::close() noexcept {
  if (fd >= 0) {
    ::close(fd);  // read-only: nothing can be lost here
    fd = -1;
  }
}

bool unchangedSinceOpened(const InputFile& file) {
  struct stat status {};
  return ::fstat(file.fd, &status) == 0 && versionOf(status) == file.opened;
}

Failure inputChangedFailure(const InputFile& file) {
  Failure failure(FailureKind::Input, "The input file changed while it was read",
                  traces::kCheckInputUnchanged);
  failure.place.path = file.path;
  return failure;
}

void raiseInputChanged(const InputFile& file) { throw inputChangedFailure(file); }

void checkInputUnchanged(const InputFile& file) {
  if (!unchangedSinceOpened(file)) {
    raiseInputChanged(file);
  }
}

void raiseReadFailure(const InputFile& file, int error_number) {
  Failure failure(FailureKind::Input, error_number == 0 ? std::string() : systemErrorText(error_number),
                  traces::kReadInputBlock);
  failure.place.path = file.path;
  throw failure;
}

namespace {

// Reads up to `size` bytes at the file's position; 0 means the end of the file.
std::size_t readInputBlock(InputFile& file, char* destination, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(file.fd, destination, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      raiseReadFailure(file, errno);
    }
  }
}

}  // namespace

std::size_t wholeLinesOf(std::string_view bytes) {
  const void* last_feed = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
  return last_feed == nullptr
             ? 0
             : static_cast<std::size_t>(static_cast<const char*>(last_feed) - bytes.data()) + 1;
}

InputRead readInputBlock(const InputFile& file, std::uint64_t offset, char* destination, std::size_t size) {
  InputRead read;
  while (read.bytes < size) {
    ssize_t got = ::pread(file.fd, destination + read.bytes, size - read.bytes,
                          static_cast<off_t>(offset + read.bytes));
    if (got > 0) {
      read.bytes += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      read.error_number = errno;
      break;
    }
  }
  return read;
}

void readLineBlocks(InputFile& file, std::size_t block_size,
                    const std::function<bool(std::string_view)>& on_block) {
  if (block_size == 0) {
    block_size = 1;
  }
  std::size_t capacity = block_size;
  IoBuffer& buffer = file.buffer;
  if (buffer.size < capacity + kIoBufferSlack) {
    buffer = IoBuffer::allocate(capacity + kIoBufferSlack);
  }
  auto data = [&] { return reinterpret_cast<char*>(buffer.bytes.get()); };
  // Replaces the buffer by one of `new_capacity`, keeping the first `filled` bytes.
  auto resize = [&](std::size_t new_capacity, std::size_t filled_bytes) {
    IoBuffer resized = IoBuffer::allocate(new_capacity + kIoBufferSlack);
    std::memcpy(resized.bytes.get(), buffer.bytes.get(), filled_bytes);
    buffer = std::move(resized);
    capacity = new_capacity;
  };
  std::size_t filled = 0;   // bytes in the buffer: the unfinished line carried over, then new data
  std::size_t scanned = 0;  // bytes of `filled` known to hold no line feed
  for (;;) {
    if (filled == capacity) {
      // One line fills the whole buffer: grow it so that the line is held whole.
      resize(capacity * 2, filled);
    }
    std::size_t got = readInputBlock(file, data() + filled, capacity - filled);
    if (got == 0) {
      if (filled > 0) {
        on_block(std::string_view(data(), filled));
      }
      return;
    }
    filled += got;
    const char* bytes = data();
    const void* last_feed = ::memrchr(bytes + scanned, '\n', filled - scanned);
    if (last_feed == nullptr) {
      scanned = filled;
      continue;
    }
    std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(last_feed) - bytes) + 1;
    if (!on_block(std::string_view(bytes, complete))) {
      return;
    }
    std::memmove(data(), bytes + complete, filled - complete);
    filled -= complete;
    scanned = filled;
    if (capacity > block_size && filled < block_size) {
      // The long line is done: give its memory back.
      resize(block_size, filled);
    }
  }
}

}  // namespace obj2qvr
