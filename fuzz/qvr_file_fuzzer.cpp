// Arbitrary bytes as a QVR file, through everything the qvr tool does with a
// file it reads: the header checks, the view of the records and their
// decoding, every statistic of qvr info and qvr check (on one thread and on
// several), their table, JSON and check lines, the OBJ text of every
// coordinate, and a small rendering. Nothing may crash, and the answers must
// agree: the decoding succeeds exactly when the header has no problem; qvr
// check passes exactly when the decoding succeeds, every index is below the
// vertex count and every coordinate is finite, as counted here from the
// decoded records; and both ways of measuring give the same statistics.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "converter_bridge.hpp"
#include "fuzz_support.hpp"
#include "mesh_statistics.hpp"
#include "obj_export.hpp"
#include "qvr_inspect.hpp"
#include "qvr_reader.hpp"
#include "rasterizer.hpp"

namespace {

using namespace obj2qvr;

bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = fuzz::decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                                text.size() - at, code_point);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

bool sameOccurrences(const qvr::Occurrences& a, const qvr::Occurrences& b) {
  return a.count == b.count &&
         (a.count == 0 || (a.first.record == b.first.record && a.first.corner == b.first.corner &&
                           a.first.value == b.first.value));
}

bool sameStatistics(const qvr::RecordStatistics& a, const qvr::RecordStatistics& b) {
  for (unsigned k = 0; k < 3; ++k) {
    if (a.bounds[k].has_value() != b.bounds[k].has_value() ||
        (a.bounds[k] &&
         (std::bit_cast<std::uint64_t>(*a.bounds[k]) != std::bit_cast<std::uint64_t>(*b.bounds[k])))) {
      return false;
    }
  }
  return sameOccurrences(a.nan, b.nan) && sameOccurrences(a.positive_infinity, b.positive_infinity) &&
         sameOccurrences(a.negative_infinity, b.negative_infinity) && a.index_range == b.index_range &&
         sameOccurrences(a.past_end, b.past_end) && a.highest_past_end == b.highest_past_end &&
         sameOccurrences(a.obj_zero, b.obj_zero) && a.unreferenced_vertices == b.unreferenced_vertices &&
         a.repeated_index_faces == b.repeated_index_faces && a.zero_area_faces == b.zero_area_faces &&
         a.coloured_faces == b.coloured_faces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ExactCopy copy(data, size);  // reads past the end are caught
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(copy.bytes.get()), size);
  const QvrHeaderProblem problem = findQvrHeaderProblem(bytes);

  bool decoded = false;
  Mesh mesh;
  try {
    mesh = decodeQvr(bytes, "fuzz.qvr");
    decoded = true;
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.kind == FailureKind::Format, "the decoding failed with a kind other than format");
    FUZZ_CHECK(failure.message.rfind("File `fuzz.qvr' ", 0) == 0,
               "a decoding failure does not name the file");
  }
  FUZZ_CHECK(decoded == (problem == QvrHeaderProblem::None), "the decoding and the header check disagree");

  const qvr::MeshStatistics one = qvr::measureMesh(bytes, 1);
  // Several threads even for these few records: a part every two records.
  const qvr::MeshStatistics several = qvr::measureMesh(bytes, 5, 2);
  FUZZ_CHECK(one.problem == problem && several.problem == problem,
             "the statistics saw another header problem");
  FUZZ_CHECK(one.records.has_value() == decoded && several.records.has_value() == decoded,
             "the records were measured where they should not be, or not where they should");
  if (decoded) {
    FUZZ_CHECK(sameStatistics(*one.records, *several.records), "one thread and several measured otherwise");
  }

  // Sound, counted here from the decoded records.
  bool sound = decoded;
  for (const Face& face : mesh.faces) {
    for (std::uint32_t index : face.indices) {
      sound = sound && index < mesh.vertices.size();
    }
  }
  for (const Vertices& vertex : mesh.vertices) {
    for (float coordinate : vertex.vertices) {
      sound = sound && std::isfinite(coordinate);
    }
  }
  const std::vector<std::string> lines = qvr::checkLines("fuzz.qvr", one);
  FUZZ_CHECK(one.sound() == sound, "sound() disagrees with the decoded records");
  FUZZ_CHECK(lines.empty() == sound, "qvr check's lines disagree with the decoded records");
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.rfind("fuzz.qvr: ", 0) == 0 && line.back() == '\n' && line.find('\n') == line.size() - 1,
               "a check line is not one line naming the file");
  }
  const std::string table = qvr::infoTable("fuzz.qvr", one);
  const std::string json = qvr::infoJson("fuzz.qvr", one, decoded ? "" : "an error");
  FUZZ_CHECK(json.back() == '\n' && json.find('\n') == json.size() - 1, "the JSON is not one line");
  FUZZ_CHECK(isUtf8(json), "the JSON is not UTF-8");

  if (decoded) {
    char text[qvr::kCoordinateTextRoom];
    for (const Vertices& vertex : mesh.vertices) {
      for (float coordinate : vertex.vertices) {
        const auto bits = std::bit_cast<std::uint32_t>(coordinate);
        const std::string_view written(text, qvr::objCoordinateText(bits, text));
        FUZZ_CHECK_DETAIL(
            std::isnan(coordinate) ? written == "nan" : qvr::converterFloatBits(written) == bits,
            "a coordinate's OBJ text does not read back", std::string(written));
      }
    }
    const QvrRecords records = viewQvrRecords(bytes, "fuzz.qvr");
    for (qvr::View view : {qvr::View::Front, qvr::View::Iso}) {
      const qvr::Image image = qvr::renderMesh(records, view, 16);
      FUZZ_CHECK(image.rgb.size() == 16 * 16 * 3, "the picture has another size");
      FUZZ_CHECK(qvr::renderMesh(records, view, 16, 3, 2).rgb == image.rgb,
                 "several threads drew another picture than one");
    }
  }
  return 0;
}
