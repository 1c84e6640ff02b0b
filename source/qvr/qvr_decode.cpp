// Reading QVR files back into meshes, for the library's callers (the public
// decodeQvr and readQvrFile): the header checked against the size first, then
// every record decoded from its little-endian fields.

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "failure.hpp"
#include "input_file.hpp"
#include "qvr_format.hpp"

namespace obj2qvr {

namespace {

[[noreturn]] void raiseFormat(const std::string& name, const std::string& what) {
  Failure failure(FailureKind::Format, "File `" + name + "' " + what, traces::kDecodeQvr);
  failure.place.path = name;
  throw failure;
}

// "7F 45 4C": the bytes in hexadecimal, for a message.
std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::uint32_t load32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

Mesh decodeQvr(std::span<const std::uint8_t> bytes, const std::string& name) {
  if (bytes.size() < kQvrHeaderBytes) {
    raiseFormat(name, "is too short for a QVR file: " + std::to_string(bytes.size()) +
                          " bytes, where the header alone takes 12");
  }
  constexpr std::uint8_t kMagic[3] = {'Q', 'V', 'R'};
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    raiseFormat(name, "is not a QVR file: its first bytes are " + hexBytes(bytes.first(3)) +
                          ", not 51 56 52 (QVR)");
  }
  if (bytes[3] != 0) {
    raiseFormat(name, "has QVR format version " + std::to_string(bytes[3]) + ", where only version 0 exists");
  }
  const std::uint32_t vertex_count = load32(bytes.data() + 4);
  const std::uint32_t face_count = load32(bytes.data() + 8);
  const std::uint64_t size = qvrFileSize(vertex_count, face_count);
  if (bytes.size() != size) {
    raiseFormat(name, "has " + std::to_string(bytes.size()) + " bytes, but a QVR file of " +
                          std::to_string(vertex_count) + " vertices and " + std::to_string(face_count) +
                          " faces has " + std::to_string(size));
  }
  Mesh mesh;
  mesh.vertices.resize(vertex_count);
  mesh.faces.resize(face_count);
  const std::uint8_t* record = bytes.data() + kQvrHeaderBytes;
  for (Vertices& vertex : mesh.vertices) {
    for (float& coordinate : vertex.vertices) {
      coordinate = std::bit_cast<float>(load32(record));
      record += 4;
    }
  }
  for (Face& face : mesh.faces) {
    // Stored as A, C, B: back to the order in which the OBJ file lists the corners.
    face.indices = {load32(record), load32(record + 8), load32(record + 4)};
    face.colour = {record[12], record[13], record[14]};
    record += kQvrFaceBytes;
  }
  return mesh;
}

Mesh readQvrFile(const std::string& path) {
  return traced(traces::kReadQvrFile, [&] {
    InputFile file(path);
    const std::vector<std::uint8_t> bytes = readRestOfFile(file);
    file.close();
    return decodeQvr(bytes, path);
  });
}

}  // namespace obj2qvr
