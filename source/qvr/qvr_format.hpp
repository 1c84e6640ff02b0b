// The QVR format in memory: a 12-byte header ("QVR", version 0, the vertex
// count, the face count), then 12 bytes per vertex and 15 bytes per face,
// every field little-endian. The one place that lays the records out.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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
// The size of a whole file.
constexpr std::uint64_t qvrFileSize(std::uint64_t vertex_count, std::uint64_t face_count) {
  return qvrFaceOffset(vertex_count, face_count);
}

// On a little-endian host a Vertices record holds exactly the twelve bytes that
// the file stores for it.
inline constexpr bool kVerticesAsInFile =
    std::endian::native == std::endian::little && sizeof(Vertices) == kQvrVertexBytes;

// The header for these counts, which checkQvrCounts has passed.
std::array<std::uint8_t, kQvrHeaderBytes> encodeQvrHeader(std::uint64_t vertex_count,
                                                          std::uint64_t face_count);

// The records as the file holds them, from `out` on; answers the end of what
// was stored. The face encoder may store up to kQvrFaceEncodingSlack bytes past
// the end of the last record, which the caller leaves room for. `out` may be
// where the records themselves start: each record is read whole before its
// bytes are stored, at or before its own place.
std::uint8_t* encodeVertexRecords(std::span<const Vertices> vertices, std::uint8_t* out);

inline constexpr std::size_t kQvrFaceEncodingSlack = 1;
std::uint8_t* encodeFaceRecords(std::span<const Face> faces, std::uint8_t* out);

// The bytes of `count` records as the file stores them, in the records' own
// memory: the records themselves where kVerticesAsInFile, else encoded there
// in place, record by record.
inline std::uint8_t* vertexRecordsInPlace(Vertices* records, std::size_t count) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(records);
  if constexpr (!kVerticesAsInFile) {
    encodeVertexRecords(std::span<const Vertices>(records, count), bytes);
  }
  return bytes;
}

// The same for faces, always encoded: each 15-byte record lands at or before
// the 16-byte one it comes from, which has been read by then.
inline std::uint8_t* faceRecordsInPlace(Face* records, std::size_t count) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(records);
  encodeFaceRecords(std::span<const Face>(records, count), bytes);
  return bytes;
}

// Raises a Limit failure when a list has more entries than the header can count;
// the failure names `path`, the file that was to be written.
void checkQvrCounts(std::size_t vertex_count, std::size_t face_count, const std::string& path = {});

}  // namespace obj2qvr
