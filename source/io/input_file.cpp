#include "input_file.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "failure.hpp"

namespace obj2qvr {

namespace {

// What opening a stream in mode "r" does: read only, no creation. Raises
// "Cannot open file `PATH' in mode `r' (REASON)".
int openInputFile(const std::string& path) {
  const int fd = platform::openForReading(path);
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
  platform::FileStatus status;
  if (platform::statusOf(fd, status) && status.regular && status.version.size > 0) {
    size = status.version.size;
    opened = status.version;
  }
}

InputFile::~InputFile() { close(); }

void InputFile::close() noexcept {
  if (fd >= 0) {
    platform::closeDescriptor(fd);
    fd = -1;
  }
}

bool unchangedSinceOpened(const InputFile& file) {
  platform::FileStatus status;
  return platform::statusOf(file.fd, status) && status.version == file.opened;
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
  const long long got = platform::readSome(file.fd, destination, size);
  if (got < 0) {
    raiseReadFailure(file, errno);
  }
  return static_cast<std::size_t>(got);
}

}  // namespace

std::size_t wholeLinesOf(std::string_view bytes) {
  const char* last_feed = bytes.empty() ? nullptr : platform::lastByte(bytes.data(), bytes.size(), '\n');
  return last_feed == nullptr ? 0 : static_cast<std::size_t>(last_feed - bytes.data()) + 1;
}

InputRead readInputBlock(const InputFile& file, std::uint64_t offset, char* destination, std::size_t size) {
  InputRead read;
  while (read.bytes < size) {
    const long long got =
        platform::readAt(file.fd, destination + read.bytes, size - read.bytes, offset + read.bytes);
    if (got > 0) {
      read.bytes += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else {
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
    const char* last_feed = platform::lastByte(bytes + scanned, filled - scanned, '\n');
    if (last_feed == nullptr) {
      scanned = filled;
      continue;
    }
    std::size_t complete = static_cast<std::size_t>(last_feed - bytes) + 1;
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
