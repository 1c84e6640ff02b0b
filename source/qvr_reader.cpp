/*
 * Brings a QVR file into memory, checks its header against its size and decodes its records into a
 * mesh. mapFile produces a FileBytes, which owns either a mapping or a heap buffer and presents
 * both in the same way; readQvrFile passes its bytes to decodeQvr, which goes through
 * viewQvrRecords and checkQvrHeader before it touches a record. The record view only borrows those
 * bytes, so the FileBytes must live until decoding ends. Malformed content is raised as a Format
 * failure, trouble with opening or reading as an Input failure.
 */
#include "qvr_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "failure.hpp"

namespace obj2qvr {

namespace {

[[noreturn]] void raiseFormat(const std::string& path, std::string message) {
  Failure failure(FailureKind::Format, "File `" + path + "' " + std::move(message), "checkQvrHeader");
  failure.place.path = path;
  throw failure;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  auto digit = [](unsigned value) { return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10); };
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += digit(byte >> 4u);
    text += digit(byte & 15u);
  }
  return text;
}

}  // namespace

QvrHeader peekQvrHeader(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kQvrHeaderBytes);
  QvrHeader header;
  // The fields sit at fixed places: the magic at bytes 0 to 2, the version at 3, the counts at 4
  // and 8. load32 puts each count together byte by byte, so 2C 01 00 00 is 0x012C = 300 on any
  // host.
  std::memcpy(header.magic.data(), bytes.data(), header.magic.size());
  header.version = bytes[3];
  header.vertex_count = QvrRecords::load32(bytes.data() + 4);
  header.face_count = QvrRecords::load32(bytes.data() + 8);
  header.file_size = bytes.size();
  return header;
}

QvrHeaderProblem findQvrHeaderProblem(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kQvrHeaderBytes) {
    return QvrHeaderProblem::TooShort;
  }
  const QvrHeader header = peekQvrHeader(bytes);
  if (header.magic != kQvrMagic) {
    return QvrHeaderProblem::NotQvr;
  }
  if (header.version != kQvrVersion) {
    return QvrHeaderProblem::UnknownVersion;
  }
  // Equality, not a minimum: trailing bytes are refused just as a truncated file is. Four vertices
  // and two faces need exactly 12 + 48 + 30 = 90 bytes.
  if (header.file_size != header.expectedSize()) {
    return QvrHeaderProblem::SizeMismatch;
  }
  return QvrHeaderProblem::None;
}

QvrHeader checkQvrHeader(std::span<const std::uint8_t> bytes, const std::string& path) {
  const QvrHeaderProblem problem = findQvrHeaderProblem(bytes);
  if (problem == QvrHeaderProblem::TooShort) {
    raiseFormat(path, "is too short for a QVR file: " + std::to_string(bytes.size()) +
                          " bytes, where the header alone takes 12");
  }
  const QvrHeader header = peekQvrHeader(bytes);
  // raiseFormat does not return, so the cases cannot run into one another and only None reaches
  // the return below.
  switch (problem) {
    case QvrHeaderProblem::None: break;
    case QvrHeaderProblem::TooShort: break;  // raised above
    case QvrHeaderProblem::NotQvr:
      raiseFormat(
          path, "is not a QVR file: its first bytes are " + hexBytes(header.magic) + ", not 51 56 52 (QVR)");
    case QvrHeaderProblem::UnknownVersion:
      raiseFormat(
          path, "has QVR format version " + std::to_string(header.version) + ", where only version 0 exists");
    case QvrHeaderProblem::SizeMismatch:
      raiseFormat(path, "has " + std::to_string(header.file_size) + " bytes, but a QVR file of " +
                            std::to_string(header.vertex_count) + " vertices and " +
                            std::to_string(header.face_count) + " faces has " +
                            std::to_string(header.expectedSize()));
  }
  return header;
}

QvrRecords viewQvrRecords(std::span<const std::uint8_t> bytes, const std::string& path) {
  const QvrHeader header = checkQvrHeader(bytes, path);
  QvrRecords records;
  records.vertex_bytes = bytes.data() + kQvrHeaderBytes;
  // The faces start right behind the last vertex, at 12 + 48 = 60 for four vertices. The size
  // check has already shown that this lies within the bytes.
  records.face_bytes = bytes.data() + qvrVertexOffset(header.vertex_count);
  records.vertex_count = header.vertex_count;
  records.face_count = header.face_count;
  return records;
}

QvrMesh decodeQvr(std::span<const std::uint8_t> bytes, const std::string& path) {
  const QvrRecords records = viewQvrRecords(bytes, path);
  QvrMesh mesh;
  mesh.vertices.resize(records.vertex_count);
  if constexpr (kVerticesAsInFile) {
    if (records.vertex_count != 0) {
      std::memcpy(mesh.vertices.data(), records.vertex_bytes, kQvrVertexBytes * records.vertex_count);
    }
  } else {
    for (std::size_t i = 0; i < records.vertex_count; ++i) {
      mesh.vertices[i] = records.vertex(i);
    }
  }
  mesh.faces.resize(records.face_count);
  for (std::size_t i = 0; i < records.face_count; ++i) {
    mesh.faces[i] = records.face(i);
  }
  return mesh;
}

// ---------------------------------------------------------------------------
// Files in memory

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      read_(std::move(other.read_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    // Frees what this object holds before its fields are overwritten; the self-assignment test
    // keeps that from destroying the very bytes being moved.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    // Moving the vector hands over its heap buffer without relocating it, so a data_ that points
    // into it stays valid.
    read_ = std::move(other.read_);
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() noexcept {
  // Bytes held in read_ have no mapping to undo. The unmap needs the length, so size_ is cleared
  // only afterwards, and the cleared fields make a second call harmless.
  if (mapping_ != nullptr) {
    ::munmap(mapping_, size_);
    mapping_ = nullptr;
  }
  read_.clear();
  data_ = nullptr;
  size_ = 0;
}

namespace {

[[noreturn]] void raiseInput(const std::string& path, const char* what, int error_number) {
  Failure failure(FailureKind::Input, std::string(what) + path + "'" + errorSuffix(error_number), "mapFile");
  failure.place.path = path;
  throw failure;
}

// Closes the descriptor on every way out.
struct Descriptor {
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int fd = -1;
};

}  // namespace

FileBytes mapFile(const std::string& path) {
  Descriptor file;
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    // errno is passed by value here, before unwinding runs the descriptor's close(), which could
    // change it.
    raiseInput(path, "Cannot open file `", errno);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    raiseInput(path, "Cannot read file `", errno);
  }
  // Opening a directory read-only succeeds on Linux, so it has to be turned away here, with the
  // error that read() would give.
  if (S_ISDIR(status.st_mode)) {
    raiseInput(path, "Cannot read file `", EISDIR);
  }
  FileBytes result;
  if (S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > SIZE_MAX) {
      raiseInput(path, "Cannot read file `", EFBIG);
    }
    // mmap refuses a length of zero; the empty result is then reported by checkQvrHeader as too
    // short.
    if (size == 0) {
      return result;
    }
    // Mapped, not read: a file of gigabytes costs no copy, and its pages come
    // straight from the page cache as the records are read.
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapping != MAP_FAILED) {
      ::madvise(mapping, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
      // The mapping outlasts the descriptor, which closes on return; from here on the FileBytes
      // owns it and unmaps it in release().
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
    // A read may deliver less than a block, so room is counted from what has arrived: after 1,000
    // bytes the buffer becomes 1,000 + 1,048,576 long and the next read lands at offset 1,000.
    result.read_.resize(filled + kBlock);
    const ssize_t got = ::read(file.fd, result.read_.data() + filled, kBlock);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      raiseInput(path, "Cannot read file `", errno);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  result.read_.resize(filled);
  result.read_.shrink_to_fit();
  // Taken only after the shrinking, which may move the buffer and leave an earlier pointer
  // dangling.
  result.data_ = result.read_.data();
  result.size_ = filled;
  return result;
}

QvrMesh readQvrFile(const std::string& path) {
  const FileBytes file = mapFile(path);
  return decodeQvr(file.bytes(), path);
}

}  // namespace obj2qvr
