// Reading QVR mesh files back: the header, checked against the file's size,
// and a view of the records where they lie in memory, which the public
// decodeQvr and readQvrFile and the qvr tool read. The layout is
// qvr_format.hpp's: a 12-byte header, 12 bytes per vertex, 15 per face, with
// each face's corners stored as A, C, B.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mesh.hpp"
#include "qvr_format.hpp"

namespace obj2qvr {

// The magic and the only format version there is.
inline constexpr std::array<std::uint8_t, 3> kQvrMagic = {'Q', 'V', 'R'};
inline constexpr std::uint8_t kQvrVersion = 0;

// What the first twelve bytes of a file say, beside the file's real size.
struct QvrHeader {
  std::array<std::uint8_t, 3> magic{};
  std::uint8_t version = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t face_count = 0;
  std::uint64_t file_size = 0;

  // 12 + 12·V + 15·F: the size that the counts call for.
  std::uint64_t expectedSize() const { return qvrFaceOffset(vertex_count, face_count); }
};

// The first thing wrong with a file as a QVR file, in the order the reader
// looks: its size against the header's, then its first bytes, its version and
// its size against the counts.
enum class QvrHeaderProblem {
  None,
  TooShort,        // fewer bytes than a header
  NotQvr,          // the first three bytes are not "QVR"
  UnknownVersion,  // a version byte other than 0
  SizeMismatch,    // the size is not 12 + 12·V + 15·F
};

// "7F 45 4C": bytes in hexadecimal, as the messages about a file's first bytes
// show them.
std::string hexBytes(std::span<const std::uint8_t> bytes);

// The header fields of `bytes`, unchecked; `bytes` holds at least a header.
QvrHeader peekQvrHeader(std::span<const std::uint8_t> bytes);

// What is wrong with `bytes` (a whole file) as a QVR file, as far as the header
// tells. Never raises; any bytes will do.
QvrHeaderProblem findQvrHeaderProblem(std::span<const std::uint8_t> bytes);

// The header of `bytes`, a whole file named `path` in the messages. Raises a
// Format failure, naming the file, for each problem above:
//   "File `PATH' is too short for a QVR file: N bytes, where the header alone takes 12"
//   "File `PATH' is not a QVR file: its first bytes are 7F 45 4C, not 51 56 52 (QVR)"
//   "File `PATH' has QVR format version N, where only version 0 exists"
//   "File `PATH' has N bytes, but a QVR file of V vertices and F faces has M"
QvrHeader checkQvrHeader(std::span<const std::uint8_t> bytes, const std::string& path);

// The records of a checked file where they lie: nothing is copied, and the
// bytes must outlive the view. Reads each record on demand, whatever the host's
// byte order and the alignment of the bytes.
struct QvrRecords {
  const std::uint8_t* vertex_bytes = nullptr;
  const std::uint8_t* face_bytes = nullptr;
  std::uint32_t vertex_count = 0;
  std::uint32_t face_count = 0;

  // The bit patterns of vertex `index`'s x, y and z.
  std::array<std::uint32_t, 3> vertexBits(std::size_t index) const {
    assert(index < vertex_count);
    const std::uint8_t* record = vertex_bytes + kQvrVertexBytes * index;
    return {load32(record), load32(record + 4), load32(record + 8)};
  }
  Vertices vertex(std::size_t index) const {
    const std::array<std::uint32_t, 3> bits = vertexBits(index);
    return {{std::bit_cast<float>(bits[0]), std::bit_cast<float>(bits[1]), std::bit_cast<float>(bits[2])}};
  }
  // Face `index` with its corners in the order the OBJ file listed them
  // (A, B, C; the file stores A, C, B), and its colour bytes.
  Face face(std::size_t index) const {
    assert(index < face_count);
    const std::uint8_t* record = face_bytes + kQvrFaceBytes * index;
    return {{load32(record), load32(record + 8), load32(record + 4)}, {record[12], record[13], record[14]}};
  }

  // A little-endian 32-bit field; compilers make one load of it where the
  // host is little-endian.
  static std::uint32_t load32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
};

// The records of `bytes`, checked as checkQvrHeader checks them.
QvrRecords viewQvrRecords(std::span<const std::uint8_t> bytes, const std::string& path);

}  // namespace obj2qvr
