/*
 * Checks the bytes of a whole QVR file against its header and turns the records behind it into a
 * mesh. Control runs one way: readQvrFile maps the file, decodeQvr asks viewQvrRecords for the
 * records, and that calls checkQvrHeader first, so no record is located before the counts agree
 * with the size. The functions share no state; each works from the span it is given, and a
 * malformed file ends in an exception that names it.
 */
#include "qvr_reader.hpp"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "file_bytes.hpp"

namespace obj2qvr {

namespace {

[[noreturn]] void raiseFormat(const std::string& path, std::string message) {
  Failure failure(FailureKind::Format, "File `" + path + "' " + std::move(message), traces::kCheckQvrHeader);
  failure.place.path = path;
  throw failure;
}

}  // namespace

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Takes one half byte, 0 to 15: 0x7F splits into 7, giving '7', and 15, giving 'A' + 5 = 'F'.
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

QvrHeader peekQvrHeader(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kQvrHeaderBytes);
  QvrHeader header;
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
  // The sum is done in 64 bits, so the largest 32-bit counts cannot wrap it. Three vertices and
  // one face call for 12 + 36 + 15 = 63 bytes, and one byte more or fewer is a mismatch.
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
  // The header can be read only now: peekQvrHeader needs twelve bytes, which the test above has
  // established.
  const QvrHeader header = peekQvrHeader(bytes);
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
  records.face_bytes = bytes.data() + qvrVertexOffset(header.vertex_count);
  records.vertex_count = header.vertex_count;
  records.face_count = header.face_count;
  return records;
}

Mesh decodeQvr(std::span<const std::uint8_t> bytes, const std::string& name) {
  const QvrRecords records = viewQvrRecords(bytes, name);
  Mesh mesh;
  mesh.vertices.resize(records.vertex_count);
  if constexpr (kVerticesAsInFile) {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (records.vertex_count != 0) {
      std::memcpy(mesh.vertices.data(), records.vertex_bytes, kQvrVertexBytes * records.vertex_count);
    }
  } else {
    for (std::size_t i = 0; i < records.vertex_count; ++i) {
      mesh.vertices[i] = records.vertex(i);
    }
  }
  // Faces go one at a time on every host, since face() also swaps the second and third stored
  // corners back.
  mesh.faces.resize(records.face_count);
  for (std::size_t i = 0; i < records.face_count; ++i) {
    mesh.faces[i] = records.face(i);
  }
  return mesh;
}

Mesh readQvrFile(const std::string& path) {
  return traced(traces::kReadQvrFile, [&] {
    // The bytes have to last until decodeQvr has copied the records out; the mesh then stands on
    // its own.
    const FileBytes file = mapFile(path);
    return decodeQvr(file.bytes(), path);
  });
}

}  // namespace obj2qvr
