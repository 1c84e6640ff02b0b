#include "qvr_format.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "failure.hpp"

#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
#include <emmintrin.h>
#endif

namespace obj2qvr {

namespace {

// And where the processor has SSE2, a Face record is four words: the indices,
// then the colour bytes and one byte of padding.
#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
constexpr bool kFacesAsVectors = kVerticesAsInFile && std::is_trivially_copyable_v<Face> &&
                                 sizeof(Face) == 16 && offsetof(Face, colour) == 12;
#else
constexpr bool kFacesAsVectors = false;
#endif

void put32(std::uint8_t*& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes = ToLittleEndian(value);
  std::memcpy(out, bytes.data(), bytes.size());
  out += bytes.size();
}

}  // namespace

std::array<std::uint8_t, 4> ToLittleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::array<std::uint8_t, kQvrHeaderBytes> encodeQvrHeader(std::uint64_t vertex_count,
                                                          std::uint64_t face_count) {
  std::array<std::uint8_t, kQvrHeaderBytes> header{'Q', 'V', 'R', 0};  // no terminating zero; version 0
  std::uint8_t* out = header.data() + 4;
  put32(out, static_cast<std::uint32_t>(vertex_count));
  put32(out, static_cast<std::uint32_t>(face_count));
  return header;
}

void checkQvrCounts(std::size_t vertex_count, std::size_t face_count, const std::string& path) {
  constexpr std::size_t kMaxCount = 0xFFFFFFFFu;
  auto check = [&path](std::size_t count, const char* what) {
    if (count > kMaxCount) {
      Failure failure(FailureKind::Limit,
                      std::string("Too many ") + what + " for a QVR file: " + std::to_string(count) +
                          " (at most 4294967295)",
                      traces::kCheckQvrCounts);
      failure.place.path = path;
      throw failure;
    }
  };
  check(vertex_count, "vertices");
  check(face_count, "faces");
}

std::uint8_t* encodeVertexRecords(std::span<const Vertices> vertices, std::uint8_t* out) {
  if constexpr (kVerticesAsInFile && std::is_trivially_copyable_v<Vertices>) {
    if (vertices.empty()) {
      return out;  // no records: their data() may be null, which memmove may not take
    }
    std::memmove(out, vertices.data(), vertices.size_bytes());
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

// The library's encodeQvr: the whole file in memory.
std::vector<std::uint8_t> encodeQvr(const Mesh& mesh) {
  checkQvrCounts(mesh.vertices.size(), mesh.faces.size());
  const std::uint64_t size = qvrFileSize(mesh.vertices.size(), mesh.faces.size());
  // Assembled with the face encoder's slack, then handed over without it.
  const auto bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size) + kQvrFaceEncodingSlack);
  const auto header = encodeQvrHeader(mesh.vertices.size(), mesh.faces.size());
  std::uint8_t* out = std::copy(header.begin(), header.end(), bytes.get());
  encodeFaceRecords(mesh.faces, encodeVertexRecords(mesh.vertices, out));
  return std::vector<std::uint8_t>(bytes.get(), bytes.get() + size);
}

}  // namespace obj2qvr
