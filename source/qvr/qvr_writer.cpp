#include "qvr_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "console.hpp"
#include "failure.hpp"

#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
#include <emmintrin.h>
#endif

namespace obj2qvr {

std::array<std::uint8_t, 4> ToLittleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

void checkQvrCounts(std::size_t vertex_count, std::size_t face_count, const std::string& path) {
  constexpr std::size_t kMaxCount = 0xFFFFFFFFu;
  auto check = [&path](std::size_t count, const char* what) {
    if (count > kMaxCount) {
      Failure failure(FailureKind::Limit,
                      std::string("Too many ") + what + " for a QVR file: " + std::to_string(count) +
                          " (at most 4294967295)",
                      "checkQvrCounts");
      failure.place.path = path;
      throw failure;
    }
  };
  check(vertex_count, "vertices");
  check(face_count, "faces");
}

namespace {

Failure outputFailure(const std::string& path, std::string message, const char* operation) {
  Failure failure(FailureKind::Output, std::move(message), operation);
  failure.place.path = path;
  return failure;
}

// Hands `size` bytes to the file, retrying partial writes. Returns 0, or the error
// number of the write that failed with how much of the bytes it had accepted.
// At the file's position (a pipe or a device has no other), or at `offset`.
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

int writeAll(int fd, const std::uint8_t* data, std::size_t size, std::size_t& accepted) {
  return writeAllTo(fd, data, size, nullptr, accepted);
}

}  // namespace

void reportUncopiedAttributes(QvrFile& file) {
  for (const UncopiedAttribute& attribute : file.file.uncopied) {
    reportLine("Warning: could not copy the extended attribute " + attribute.name + " of `" + file.path +
               "' to the new file" + errorSuffix(attribute.error_number));
  }
  file.file.uncopied.clear();
}

namespace {

[[noreturn]] void raiseOpenFailure(const std::string& path, const OutputResult& result) {
  if (result.step == OutputStep::AccessRules) {
    Failure failure = outputFailure(path,
                                    "Could not copy the access control list of `" + path +
                                        "' to the new file" + errorSuffix(result.error),
                                    "keepAccessRules");
    failure.trace.push_back("openQvrFile");  // part of making the new file
    throw failure;
  }
  throw outputFailure(path, "Cannot open file `" + path + "' in mode `wb'" + errorSuffix(result.error),
                      "openQvrFile");
}

}  // namespace

QvrFile openQvrFile(const OutputTarget& target) {
  QvrFile file;
  file.path = target.path;
  if (const OutputResult result = createOutputFile(target, file.file); result.error != 0) {
    raiseOpenFailure(target.path, result);
  }
  reportUncopiedAttributes(file);
  return file;
}

QvrFile openQvrFile(const std::string& path) { return openQvrFile(prepareOutputTarget(path)); }

namespace {

[[noreturn]] void raiseWriteFailure(QvrFile& file, std::size_t accepted, std::size_t size, int error_number) {
  abandonQvrFile(file);
  throw outputFailure(file.path,
                      "Wrote " + std::to_string(accepted) + " instead of " + std::to_string(size) +
                          " objects of type ubyte to file `" + file.path + "'" + errorSuffix(error_number),
                      "writeQvrBlock");
}

}  // namespace

void writeQvrBlock(QvrFile& file, const std::uint8_t* data, std::size_t size) {
  std::size_t accepted = 0;
  if (int error_number = writeAll(file.file.fd, data, size, accepted); error_number != 0) {
    raiseWriteFailure(file, accepted, size, error_number);
  }
}

int writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t& accepted) {
  return writeAllTo(fd, data, size, &offset, accepted);
}

bool openNewQvrFile(const OutputTarget& target, QvrFile& file) {
  file.path = target.path;
  return createNewOutputFile(target, file.file) == 0;
}

void completeQvrFile(QvrFile& file, std::uint64_t vertex_count, std::uint64_t face_count) {
  traced("writeQvrFile", [&] {
    checkQvrCounts(vertex_count, face_count, file.path);
    reportUncopiedAttributes(file);
    const std::uint64_t size = qvrFaceOffset(vertex_count, face_count);
    std::array<std::uint8_t, kQvrHeaderBytes> header{'Q', 'V', 'R', 0};
    std::memcpy(header.data() + 4, ToLittleEndian(static_cast<std::uint32_t>(vertex_count)).data(), 4);
    std::memcpy(header.data() + 8, ToLittleEndian(static_cast<std::uint32_t>(face_count)).data(), 4);
    std::size_t accepted = 0;
    if (int error_number = writeAllAt(file.file.fd, header.data(), header.size(), 0, accepted);
        error_number != 0) {
      // Written from its start, the file's first block would have failed, or
      // its only one, at the close.
      if (size >= kQvrBlockSize) {
        raiseWriteFailure(file, accepted, kQvrBlockSize, error_number);
      }
      file.close_error = error_number;
    }
  });
}

void closeQvrFile(QvrFile& file) {
  int error_number = file.close_error;
  if (error_number == 0 && file.pending != 0 && file.file.fd >= 0) {
    std::size_t accepted = 0;
    error_number = writeAll(file.file.fd, file.buffer.get(), file.pending, accepted);
  }
  file.pending = 0;
  if (error_number != 0) {
    abandonQvrFile(file);  // as a stream's close that cannot flush its last bytes
    throw outputFailure(file.path, "Could not close file `" + file.path + "'" + errorSuffix(error_number),
                        "closeQvrFile");
  }
  const OutputResult finish = finishOutputFile(file.file);
  if (finish.error == 0) {
    return;
  }
  std::string message = "Could not close file ";
  const char* operation = "closeQvrFile";
  if (finish.step == OutputStep::Link) {
    message = "Could not link the new file into the folder of ";
    operation = "linkQvrFile";
  } else if (finish.step == OutputStep::Rename) {
    message = "Could not rename the new file to ";
    operation = "renameQvrFile";
  }
  Failure failure =
      outputFailure(file.path, message + "`" + file.path + "'" + errorSuffix(finish.error), operation);
  if (finish.step != OutputStep::Close) {
    failure.trace.push_back("closeQvrFile");  // the link and the rename are part of the close
  }
  throw failure;
}

void abandonQvrFile(QvrFile& file) noexcept {
  file.pending = 0;
  abandonOutputFile(file.file);
}

namespace {

// On a little-endian host a Vertices record holds exactly the twelve bytes that
// the file stores for it.
constexpr bool kRecordsAsInFile = std::endian::native == std::endian::little && sizeof(Vertices) == 12 &&
                                  std::is_trivially_copyable_v<Vertices>;
// And where the processor has SSE2, a Face record is four words: the indices,
// then the colour bytes and one byte of padding.
#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
constexpr bool kFacesAsVectors = kRecordsAsInFile && sizeof(Face) == 16 && offsetof(Face, colour) == 12;
#else
constexpr bool kFacesAsVectors = false;
#endif

void put32(std::uint8_t*& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes = ToLittleEndian(value);
  std::memcpy(out, bytes.data(), bytes.size());
  out += bytes.size();
}

}  // namespace

std::uint8_t* encodeVertexRecords(std::span<const Vertices> vertices, std::uint8_t* out) {
  if constexpr (kRecordsAsInFile) {
    std::memcpy(out, vertices.data(), vertices.size_bytes());
    return out + vertices.size_bytes();
  }
  for (const Vertices& record : vertices) {
    const Vertices vertex = record;  // read whole before the bytes are written, which may be in place
    for (float coordinate : vertex.vertices) {
      put32(out, std::bit_cast<std::uint32_t>(coordinate));
    }
  }
  return out;
}

std::uint8_t* encodeFaceRecords(std::span<const Face> faces, std::uint8_t* out) {
  for (const Face& record : faces) {
    const Face face = record;  // read whole before the bytes are written, which may be in place
    // Second and third corners swapped: the QVR winding is the reverse of the OBJ one.
    if constexpr (kFacesAsVectors) {
#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
      // The record's four words in file order (the colour bytes fill the
      // fourth), stored as sixteen bytes: the last one is overwritten by the
      // next record or lies in the slack past the last.
      __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&face));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0)));
      out += kQvrFaceBytes;
#endif
    } else {
      put32(out, face.indices[0]);
      put32(out, face.indices[2]);
      put32(out, face.indices[1]);
      std::memcpy(out, face.colour.data(), face.colour.size());
      out += face.colour.size();
    }
  }
  return out;
}

namespace {

// Assembles the file in a buffer and hands it over in blocks of exactly
// kQvrBlockSize bytes; the last, shorter part is kept for closeQvrFile, as a
// stream keeps the tail of a file in its buffer until it is closed.
struct BlockWriter {
  static constexpr std::size_t kSlack = 16;  // room for one more record past the block
  static_assert(kSlack <= kIoBufferSlack, "the reader's block must hold a write block and its slack");

  BlockWriter(QvrFile& output, std::uint64_t file_size, IoBuffer& spare) : file(output) {
    // Never more than the file needs: a small mesh touches little memory.
    std::size_t capacity = file_size < kQvrBlockSize ? static_cast<std::size_t>(file_size) : kQvrBlockSize;
    if (spare.size >= capacity + kSlack) {
      file.buffer = std::move(spare.bytes);
    } else {
      file.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + kSlack);
    }
    cursor = file.buffer.get();
  }

  // Returns where the next record (at most kSlack bytes) goes, after handing a
  // full block to the file.
  std::uint8_t* reserve() {
    std::uint8_t* block = file.buffer.get();
    if (cursor >= block + kQvrBlockSize) {
      writeQvrBlock(file, block, kQvrBlockSize);
      std::size_t carried = static_cast<std::size_t>(cursor - block) - kQvrBlockSize;
      std::memmove(block, block + kQvrBlockSize, carried);
      cursor = block + carried;
    }
    return cursor;
  }

  static void put32(std::uint8_t*& out, std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes = ToLittleEndian(value);
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  }

  // Bytes left before the end of the block; at least one after reserve().
  std::size_t room() const { return static_cast<std::size_t>(file.buffer.get() + kQvrBlockSize - cursor); }

  void finish() {
    reserve();
    file.pending = static_cast<std::size_t>(cursor - file.buffer.get());
  }

  QvrFile& file;
  std::uint8_t* cursor;
};

}  // namespace

QvrFile writeQvrFile(const std::string& path, const VertexList& vertices, const FaceList& faces,
                     IoBuffer spare) {
  return writeQvrFile(prepareOutputTarget(path), vertices, faces, std::move(spare));
}

QvrFile writeQvrFile(const OutputTarget& target, const VertexList& vertices, const FaceList& faces,
                     IoBuffer spare) {
  return traced("writeQvrFile", [&] {
    checkQvrCounts(vertices.size(), faces.size(), target.path);
    QvrFile file = openQvrFile(target);
    BlockWriter writer(file, 12 + 12 * std::uint64_t{vertices.size()} + 15 * std::uint64_t{faces.size()},
                       spare);

    std::uint8_t* out = writer.reserve();
    std::memcpy(out, "QVR", 3);  // no terminating zero
    out[3] = 0;                  // format version
    out += 4;
    writer.put32(out, static_cast<std::uint32_t>(vertices.size()));
    writer.put32(out, static_cast<std::uint32_t>(faces.size()));
    writer.cursor = out;

    vertices.forEachSpan([&](std::span<const Vertices> span) {
      if constexpr (kRecordsAsInFile) {
        // The records already hold the file's bytes: copy them a block at a time.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(span.data());
        std::size_t left = span.size_bytes();
        while (left != 0) {
          std::uint8_t* destination = writer.reserve();
          std::size_t count = std::min(left, writer.room());
          std::memcpy(destination, bytes, count);
          writer.cursor = destination + count;
          bytes += count;
          left -= count;
        }
      } else {
        for (const Vertices& vertex : span) {
          std::uint8_t* record = writer.reserve();
          for (float coordinate : vertex.vertices) {
            writer.put32(record, std::bit_cast<std::uint32_t>(coordinate));
          }
          writer.cursor = record;
        }
      }
    });
    faces.forEachSpan([&](std::span<const Face> span) {
      const Face* face = span.data();
      const Face* const last = face + span.size();
      while (face != last) {
        // As many records as start before the end of the block; the last of
        // them may run into the slack behind it.
        std::uint8_t* record = writer.reserve();
        std::size_t count = std::min(static_cast<std::size_t>(last - face), (writer.room() - 1) / 15 + 1);
        for (const Face* const stop = face + count; face != stop; ++face) {
          // Second and third corners swapped: the QVR winding is the reverse of the OBJ one.
          if constexpr (kFacesAsVectors) {
#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
            // The record's four words in file order (the colour bytes fill the
            // fourth), stored as sixteen bytes: the last one is overwritten by
            // the next record or lies past what is written.
            __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(face));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(record),
                             _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0)));
            record += 15;
#endif
          } else {
            writer.put32(record, face->indices[0]);
            writer.put32(record, face->indices[2]);
            writer.put32(record, face->indices[1]);
            std::memcpy(record, face->colour.data(), face->colour.size());
            record += face->colour.size();
          }
        }
        writer.cursor = record;
      }
    });
    writer.finish();
    return file;
  });
}

}  // namespace obj2qvr
