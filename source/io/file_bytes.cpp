/*
 * Brings a whole file into memory, as a read-only mapping where possible and otherwise as a copy
 * in a vector. Either way `data_` and `size_` describe the bytes, while a non-null `mapping_`
 * tells release() what to unmap. Moving hands the bytes over and leaves the source empty, so a
 * mapping is unmapped once.
 */
#include "file_bytes.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "failure.hpp"
#include "platform.hpp"

namespace obj2qvr {

// Moving a vector keeps its storage, so `data_` stays valid when it points into `read_`.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      read_(std::move(other.read_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    read_ = std::move(other.read_);
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() noexcept {
  if (mapping_ != nullptr) {
    // Unmapping needs the mapped length, so `size_` is cleared only afterwards.
    platform::unmapReadOnly(mapping_, size_);
    mapping_ = nullptr;
  }
  read_.clear();
  data_ = nullptr;
  size_ = 0;
}

namespace {

// `error_number` is copied from errno at the call, before building the message or closing the
// descriptor can change it.
[[noreturn]] void raiseInput(const std::string& path, const char* what, int error_number) {
  Failure failure(FailureKind::Input, std::string(what) + path + "'" + errorSuffix(error_number),
                  traces::kMapFile);
  failure.place.path = path;
  throw failure;
}

// Closes the descriptor on every way out.
struct Descriptor {
  ~Descriptor() {
    if (fd >= 0) {
      platform::closeDescriptor(fd);
    }
  }
  int fd = -1;
};

}  // namespace

FileBytes mapFile(const std::string& path) {
  Descriptor file;
  file.fd = platform::openForReading(path);
  if (file.fd < 0) {
    raiseInput(path, "Cannot open file `", errno);
  }
  platform::FileStatus status;
  if (!platform::statusOf(file.fd, status)) {
    raiseInput(path, "Cannot read file `", errno);
  }
  if (status.folder) {
    // No call failed here, so errno says nothing and the reason is given outright.
    raiseInput(path, "Cannot read file `", EISDIR);
  }
  FileBytes result;
  if (status.regular) {
    const std::uint64_t size = status.version.size;
    // Where size_t has 32 bits, the casts below would cut a size of 5 GiB down to 1 GiB.
    if (size > SIZE_MAX) {
      raiseInput(path, "Cannot read file `", EFBIG);
    }
    if (size == 0) {
      return result;
    }
    // Mapped, not read: a file of gigabytes costs no copy, and its pages come
    // straight from the page cache as the records are read.
    const void* mapping = platform::mapReadOnly(file.fd, static_cast<std::size_t>(size));
    if (mapping != nullptr) {
      result.mapping_ = mapping;
      result.data_ = static_cast<const std::uint8_t*>(mapping);
      result.size_ = static_cast<std::size_t>(size);
      return result;
    }
    // A file system that cannot map files: read it below.
  }
  // A pipe or a device: read to its end in blocks.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::size_t filled = 0;
  for (;;) {
    result.read_.resize(filled + kBlock);
    const long long got = platform::readSome(file.fd, result.read_.data() + filled, kBlock);
    if (got < 0) {
      raiseInput(path, "Cannot read file `", errno);
    }
    // A short read does not end the loop, only 0 does: reads of 1048576 and 300 bytes leave
    // `filled` at 1048876.
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  result.read_.resize(filled);
  result.read_.shrink_to_fit();
  // Taken only now, since each resize and shrink_to_fit may move the storage.
  result.data_ = result.read_.data();
  result.size_ = filled;
  return result;
}

}  // namespace obj2qvr
