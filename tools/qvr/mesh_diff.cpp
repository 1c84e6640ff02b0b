// qvr diff: whether two QVR files hold the same mesh, and if not, how they
// differ.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "converter_bridge.hpp"
#include "file_bytes.hpp"
#include "qvr_commands.hpp"
#include "qvr_console.hpp"
#include "qvr_reader.hpp"

namespace qvr {

const char* const kDiffHelp =
    "Usage: qvr diff A.qvr B.qvr\n"
    "\n"
    "Exit status 0 when the two files hold the same mesh, record for record and\n"
    "bit for bit, and nothing is printed. Otherwise exit status 1 and what differs:\n"
    "the counts, how many records differ and the first of each kind, and the\n"
    "largest difference between two coordinates in units in the last place.\n";

namespace {

// A float's place in the order of all floats, as an integer: neighbours differ
// by 1, and +0 and -0 share a place (the sign-magnitude mapping of Dawson's
// "Comparing Floating Point Numbers").
std::int64_t orderedPlace(std::uint32_t bits) {
  // Held in 64 bits because the distance between two places can reach nearly 2^32. The bits
  // 0x80000001 give -1 and 0x00000001 give 1, so the smallest negative and positive floats are 2
  // apart, with zero between them.
  const std::int64_t magnitude = bits & 0x7FFFFFFF;
  return (bits & 0x80000000) != 0 ? -magnitude : magnitude;
}

// With the sign masked off, 0x7F800000 itself is infinity, which still has a place in the order;
// only patterns above it are NaN.
bool isNan(std::uint32_t bits) { return (bits & 0x7FFFFFFF) > 0x7F800000; }

std::string vertexText(const obj2qvr::QvrRecords& records, std::size_t index) {
  const std::array<std::uint32_t, 3> bits = records.vertexBits(index);
  return "(" + coordinateText(std::bit_cast<float>(bits[0])) + ", " +
         coordinateText(std::bit_cast<float>(bits[1])) + ", " +
         coordinateText(std::bit_cast<float>(bits[2])) + ")";
}

std::string faceText(const obj2qvr::QvrRecords& records, std::size_t index) {
  const obj2qvr::Face face = records.face(index);
  std::string text = "(" + std::to_string(face.indices[0]) + ", " + std::to_string(face.indices[1]) + ", " +
                     std::to_string(face.indices[2]) + ")";
  // The colour is shown only when one of its bytes is not zero, so a face without one prints as
  // its indices alone.
  if ((face.colour[0] | face.colour[1] | face.colour[2]) != 0) {
    text += " colour " + std::to_string(face.colour[0]) + " " + std::to_string(face.colour[1]) + " " +
            std::to_string(face.colour[2]);
  }
  return text;
}

std::string countsText(const char* what, std::uint32_t a, std::uint32_t b, const std::string& name_a,
                       const std::string& name_b) {
  if (a == b) {
    return std::string(what) + ": " + std::to_string(a) + " in both\n";
  }
  return std::string(what) + ": " + std::to_string(a) + " in " + name_a + ", " + std::to_string(b) + " in " +
         name_b + "\n";
}

}  // namespace

// Compares the files record by record at equal indices, so the same mesh with its records in
// another order counts as different. Identical bytes end the run early with 0; otherwise one pass
// over the vertices and one over the faces gather the figures for the report.
int runDiff(const Arguments& arguments) {
  const Arguments operands = operandsOf(arguments, {});
  if (operands.size() != 2) {
    throw UsageError{"expected A.qvr and B.qvr"};
  }
  const std::string& name_a = operands[0];
  const std::string& name_b = operands[1];
  const obj2qvr::FileBytes file_a = obj2qvr::mapFile(name_a);
  const obj2qvr::FileBytes file_b = obj2qvr::mapFile(name_b);
  const obj2qvr::QvrRecords a = obj2qvr::viewQvrRecords(file_a.bytes(), name_a);
  const obj2qvr::QvrRecords b = obj2qvr::viewQvrRecords(file_b.bytes(), name_b);
  // The sizes must match before std::equal runs, since it reads as many bytes from the second file
  // as the first one has.
  if (file_a.bytes().size() == file_b.bytes().size() &&
      std::equal(file_a.bytes().begin(), file_a.bytes().end(), file_b.bytes().begin())) {
    return 0;
  }

  // Vertices, among those both files have.
  const std::size_t shared_vertices = std::min(a.vertex_count, b.vertex_count);
  std::uint64_t differing_vertices = 0;
  std::size_t first_vertex = 0;
  // Starts below zero because a distance of 0 is a real result: +0 against -0 differs in bits but
  // shares a place, and is reported as 0 units.
  std::int64_t largest_ulps = -1;  // none compared yet
  std::size_t largest_at = 0;
  unsigned largest_axis = 0;
  std::uint64_t nan_mismatches = 0;
  for (std::size_t i = 0; i < shared_vertices; ++i) {
    // Compared as bit patterns, not as floats: a NaN equals itself when its bits agree, and +0
    // differs from -0.
    const std::array<std::uint32_t, 3> va = a.vertexBits(i);
    const std::array<std::uint32_t, 3> vb = b.vertexBits(i);
    if (va == vb) {
      continue;
    }
    // The test sees the count before it is raised, so only the first difference sets the index.
    if (differing_vertices++ == 0) {
      first_vertex = i;
    }
    for (unsigned k = 0; k < 3; ++k) {
      if (va[k] == vb[k]) {
        continue;
      }
      // A NaN has no meaningful distance, so it is counted apart, by coordinate and not by vertex:
      // one vertex can add up to 3. Two NaNs with different payloads count as well.
      if (isNan(va[k]) || isNan(vb[k])) {
        ++nan_mismatches;
        continue;
      }
      // For example, 1.0 is 0x3F800000 and the next float is 0x3F800001, which gives 1.
      const std::int64_t ulps = std::llabs(orderedPlace(va[k]) - orderedPlace(vb[k]));
      // Strictly greater, so that among equal distances the earliest vertex and axis are kept.
      if (ulps > largest_ulps) {
        largest_ulps = ulps;
        largest_at = i;
        largest_axis = k;
      }
    }
  }
  // Faces, likewise.
  const std::size_t shared_faces = std::min(a.face_count, b.face_count);
  std::uint64_t differing_faces = 0;
  std::size_t first_face = 0;
  for (std::size_t i = 0; i < shared_faces; ++i) {
    const obj2qvr::Face fa = a.face(i);
    const obj2qvr::Face fb = b.face(i);
    // The order of the indices matters: (0, 1, 2) and (1, 2, 0) differ here although they name the
    // same corners.
    if (fa.indices != fb.indices || fa.colour != fb.colour) {
      if (differing_faces++ == 0) {
        first_face = i;
      }
    }
  }

  std::string report = name_a + " and " + name_b + " differ\n";
  report += countsText("vertices", a.vertex_count, b.vertex_count, name_a, name_b);
  report += countsText("faces", a.face_count, b.face_count, name_a, name_b);
  report += "vertex records that differ: " + std::to_string(differing_vertices) + " of the " +
            std::to_string(shared_vertices) + " both have\n";
  // The index means something only when a difference was found; otherwise it is still 0, a record
  // that an empty file does not have.
  if (differing_vertices != 0) {
    report += "first differing vertex: " + std::to_string(first_vertex) + ", " + vertexText(a, first_vertex) +
              " in " + name_a + ", " + vertexText(b, first_vertex) + " in " + name_b + "\n";
  }
  report += "face records that differ: " + std::to_string(differing_faces) + " of the " +
            std::to_string(shared_faces) + " both have\n";
  if (differing_faces != 0) {
    report += "first differing face: " + std::to_string(first_face) + ", " + faceText(a, first_face) +
              " in " + name_a + ", " + faceText(b, first_face) + " in " + name_b + "\n";
  }
  // Still -1 when no pair of differing coordinates was free of NaN, for instance when only the
  // faces or the counts differ; the line is then left out.
  if (largest_ulps >= 0) {
    static constexpr char kAxes[] = "xyz";
    report += "largest coordinate difference: " + std::to_string(largest_ulps) +
              (largest_ulps == 1 ? " unit" : " units") + " in the last place, at vertex " +
              std::to_string(largest_at) + " " + kAxes[largest_axis] + "\n";
  }
  if (nan_mismatches != 0) {
    report +=
        "coordinates that are NaN in one file and differ in the other: " + std::to_string(nan_mismatches) +
        "\n";
  }
  printOut(report);
  return 1;
}

}  // namespace qvr
