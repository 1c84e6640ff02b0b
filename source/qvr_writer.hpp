// The QVR mesh file writer: a 12-byte header ("QVR", version 0, vertex count,
// face count), then 12 bytes per vertex and 15 bytes per face, little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io_buffer.hpp"
#include "mesh.hpp"

namespace obj2qvr {

// Byte k of the result is bits 8k..8k+7 of `value`, whatever the host's byte order.
// Every 32-bit field of the file goes through it. (Capitalised, unlike the other
// functions: the QVR tools have always called the helper by this name.)
std::array<std::uint8_t, 4> ToLittleEndian(std::uint32_t value);

// The layout of the file: a 12-byte header, then the vertex records, then the
// face records.
inline constexpr std::uint64_t kQvrHeaderBytes = 12;
inline constexpr std::uint64_t kQvrVertexBytes = 12;
inline constexpr std::uint64_t kQvrFaceBytes = 15;
constexpr std::uint64_t qvrVertexOffset(std::uint64_t index) {
  return kQvrHeaderBytes + kQvrVertexBytes * index;
}
constexpr std::uint64_t qvrFaceOffset(std::uint64_t vertex_count, std::uint64_t index) {
  return qvrVertexOffset(vertex_count) + kQvrFaceBytes * index;
}

// On a little-endian host a Vertices record holds exactly the twelve bytes that
// the file stores for it.
inline constexpr bool kVerticesAsInFile =
    std::endian::native == std::endian::little && sizeof(Vertices) == kQvrVertexBytes;

// The records as the file holds them, from `out` on; answers the end of what
// was stored. The face encoder may store up to kQvrFaceEncodingSlack bytes past
// the end of the last record, which the caller leaves room for.
std::uint8_t* encodeVertexRecords(std::span<const Vertices> vertices, std::uint8_t* out);
inline constexpr std::size_t kQvrFaceEncodingSlack = 1;
std::uint8_t* encodeFaceRecords(std::span<const Face> faces, std::uint8_t* out);

// Raises a Limit failure when a list has more entries than the header can count.
void checkQvrCounts(std::size_t vertex_count, std::size_t face_count);

// An output file being written. The last part of the file is held back in
// `pending` until closeQvrFile, which writes it and closes the file; when a
// failure unwinds instead, the destructor does the same without checking.
struct QvrFile {
  QvrFile() = default;
  QvrFile(const QvrFile&) = delete;
  QvrFile& operator=(const QvrFile&) = delete;
  QvrFile(QvrFile&& other) noexcept;
  QvrFile& operator=(QvrFile&&) = delete;
  ~QvrFile();

  int fd = -1;
  std::string path;
  std::unique_ptr<std::uint8_t[]> buffer;  // the block being assembled
  std::size_t pending = 0;                 // bytes of `buffer` not yet handed to the file
  bool failed = false;                     // a write failed: nothing more is written
};

// Creates or truncates `path` and writes the whole QVR file for the lists into
// it. The file stays open; closeQvrFile finishes it. Raises the open and write
// failures with their exact messages. A `spare` block that is large enough
// serves as the write buffer instead of new memory.
QvrFile writeQvrFile(const std::string& path, const VertexList& vertices, const FaceList& faces,
                     IoBuffer spare = {});

// Writes what is held back and closes the file. Raises "Could not close file ...".
void closeQvrFile(QvrFile& file);

// The write buffer's size: the writer hands the file to the system in blocks of
// this size, small enough to stay in the processor's cache.
inline constexpr std::size_t kQvrBlockSize = std::size_t{256} << 10;

}  // namespace obj2qvr
