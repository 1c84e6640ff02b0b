/*
 * Turns the statistics of a QVR file into a table, a JSON line or a list of problems, and runs the
 * info and check commands on top of that. Both commands pass each path to measureFile, which maps
 * and measures the file; the result then goes through infoTable or infoJson, or through
 * checkLines, to printOut. How much may be read depends on the header: its fields need a file that
 * is not too short, and the records exist only when the header has no problem. A file that fails
 * sets the exit status to 1 and the loop goes on to the next.
 */
#include "qvr_inspect.hpp"

#include <bit>
#include <cstdio>
#include <optional>

#include "converter_bridge.hpp"
#include "failure.hpp"
#include "file_bytes.hpp"
#include "json_output.hpp"
#include "qvr_commands.hpp"
#include "qvr_console.hpp"

namespace qvr {

using obj2qvr::QvrHeaderProblem;

namespace {

constexpr const char* kAxisNames[3] = {"x", "y", "z"};

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// TooShort is the one problem for which measureMesh leaves `header` at its defaults, so no field
// of it may be shown then.
bool hasHeader(const MeshStatistics& statistics) { return statistics.problem != QvrHeaderProblem::TooShort; }

// Spells out the sum behind the expected size: 8 vertices and 12 faces read "12 + 12*8 + 15*12 =
// 288 bytes".
std::string layoutText(const obj2qvr::QvrHeader& header) {
  return "12 + 12*" + std::to_string(header.vertex_count) + " + 15*" + std::to_string(header.face_count) +
         " = " + std::to_string(header.expectedSize()) + " bytes";
}

// Occurrences keep a coordinate as its bit pattern, which has to be reinterpreted, not converted;
// every NaN pattern then reads "nan".
std::string coordinate(std::uint32_t bits) { return coordinateText(std::bit_cast<float>(bits)); }

// "(COUNT, first at face N corner K: index I; V vertices)"
std::string faceDetail(const Occurrences& found, std::uint32_t vertex_count) {
  // The count is of faces, not corners: scanFaces adds a face at most once to each kind.
  // vertexDetail counts coordinates instead, so a vertex of three NaNs counts as 3.
  return "(" + std::to_string(found.count) + ", first at face " + std::to_string(found.first.record) +
         " corner " + std::to_string(found.first.corner) + ": index " + std::to_string(found.first.value) +
         "; " + plural(vertex_count, "vertex", "vertices") + ")";
}

// "(COUNT, first at vertex N coordinate y: nan)"
std::string vertexDetail(const Occurrences& found) {
  return "(" + std::to_string(found.count) + ", first at vertex " + std::to_string(found.first.record) +
         " coordinate " + kAxisNames[found.first.corner] + ": " + coordinate(found.first.value) + ")";
}

// The earlier of two kinds of occurrence, together.
Occurrences together(const Occurrences& a, const Occurrences& b) {
  // An empty Occurrences still has a `first` of record 0, corner 0, which would win the comparison
  // below although nothing was seen there.
  if (a.count == 0) {
    return b;
  }
  Occurrences both = a;
  both.count += b.count;
  // Ordered by vertex, then by coordinate: with `a` first at vertex 7 coordinate 2 and `b` at
  // vertex 7 coordinate 0, `b` comes first. The two cannot tie, since one coordinate is of one
  // kind only.
  if (b.count != 0 && (b.first.record < a.first.record ||
                       (b.first.record == a.first.record && b.first.corner < a.first.corner))) {
    both.first = b.first;
  }
  return both;
}

// Gives {"x":[-1,1],"y":null,"z":[0,2]} when no y is finite. The bounds hold finite values only,
// so coordinateText never puts an "inf" or "nan" here, which JSON has no number for.
std::string boundsJson(const RecordStatistics& records) {
  std::string json = "{";
  for (unsigned k = 0; k < 3; ++k) {
    json += k == 0 ? "" : ",";
    json += jsonString(kAxisNames[k]) + ":";
    const auto& bounds = records.bounds[k];
    json += bounds ? "[" + coordinateText((*bounds)[0]) + "," + coordinateText((*bounds)[1]) + "]" : "null";
  }
  return json + "}";
}

}  // namespace

// Grows row by row and stops as soon as the next rows would have nothing to stand on: after the
// size, after the magic, or after the layout.
std::string infoTable(const std::string& path, const MeshStatistics& statistics) {
  std::string table;
  auto row = [&table](const char* name, const std::string& value) {
    // Room for 15 characters and the terminator: a shorter name is padded to 14, and a name longer
    // than 15 would be cut.
    char key[16];
    std::snprintf(key, sizeof key, "%-14s", name);
    table += key + value + "\n";
  };
  row("file", path);
  row("size", plural(statistics.size, "byte", "bytes"));
  if (!hasHeader(statistics)) {
    return table;
  }
  const obj2qvr::QvrHeader& header = statistics.header;
  row("magic", header.magic == obj2qvr::kQvrMagic ? "QVR" : obj2qvr::hexBytes(header.magic) + " (not QVR)");
  // Without the magic, the bytes that follow are not known to be a version and counts.
  if (statistics.problem == QvrHeaderProblem::NotQvr) {
    return table;
  }
  row("version", std::to_string(header.version));
  row("vertices", std::to_string(header.vertex_count));
  row("faces", std::to_string(header.face_count));
  const std::uint64_t expected = header.expectedSize();
  // The sizes are unsigned, so each branch subtracts the smaller from the larger: 300 bytes
  // against an expected 288 are "12 bytes more".
  if (statistics.size == expected) {
    row("layout", layoutText(header) + ": as the file's size");
  } else if (statistics.size < expected) {
    row("layout", layoutText(header) + ": the file has " +
                      plural(expected - statistics.size, "byte", "bytes") + " fewer");
  } else {
    row("layout", layoutText(header) + ": the file has " +
                      plural(statistics.size - expected, "byte", "bytes") + " more");
  }
  // An unknown version or a wrong size ends the table here, with the header's rows already in it.
  if (!statistics.records) {
    return table;
  }
  const RecordStatistics& records = *statistics.records;
  std::string bounds;
  for (unsigned k = 0; k < 3; ++k) {
    bounds += k == 0 ? "" : ", ";
    bounds += kAxisNames[k];
    const auto& axis = records.bounds[k];
    bounds += axis ? " " + coordinateText((*axis)[0]) + " .. " + coordinateText((*axis)[1]) : " none";
  }
  row("bounds", bounds);
  // The range takes in every index, also those past the end: one face with index 0 makes the upper
  // end 4294967295.
  row("indices", records.index_range ? std::to_string((*records.index_range)[0]) + " .. " +
                                           std::to_string((*records.index_range)[1])
                                     : "none");
  // A face with both an index past the end and an index 0 counts in this row and in the next.
  row("past the end", plural(records.past_end.count, "face", "faces"));
  row("index 0", plural(records.obj_zero.count, "face", "faces") + " (stored as 4294967295)");
  row("unreferenced", plural(records.unreferenced_vertices, "vertex", "vertices"));
  // The sum counts no face twice, as scanFaces tests the area only of faces without a repeated
  // index.
  row("degenerate", plural(records.repeated_index_faces + records.zero_area_faces, "face", "faces") + ": " +
                        std::to_string(records.repeated_index_faces) + " with a repeated index, " +
                        std::to_string(records.zero_area_faces) + " with zero area");
  const std::uint64_t infinite = records.positive_infinity.count + records.negative_infinity.count;
  row("not finite", plural(records.nan.count + infinite, "coordinate", "coordinates") + ": " +
                        std::to_string(records.nan.count) + " nan, " +
                        std::to_string(records.positive_infinity.count) + " inf, " +
                        std::to_string(records.negative_infinity.count) + " -inf");
  row("colour", plural(records.coloured_faces, "face", "faces") + " with a colour byte that is not 0");
  row("sound", statistics.sound() ? "yes" : "no (see qvr check)");
  return table;
}

// Unlike the table, this gives the header's counts even when the magic is wrong. `error` is empty
// for a header without a problem, and the key is then left out.
std::string infoJson(const std::string& path, const MeshStatistics& statistics, const std::string& error) {
  JsonObject object;
  object.text("file", path).number("size", statistics.size);
  if (hasHeader(statistics)) {
    const obj2qvr::QvrHeader& header = statistics.header;
    object
        .text("magic",
              std::string_view(reinterpret_cast<const char*>(header.magic.data()), header.magic.size()))
        .number("version", header.version)
        .number("vertices", header.vertex_count)
        .number("faces", header.face_count)
        .number("expected_size", header.expectedSize())
        .boolean("size_matches", header.expectedSize() == statistics.size);
  }
  if (statistics.records) {
    const RecordStatistics& records = *statistics.records;
    // raw takes values that are JSON already: an object, an array or null.
    object.raw("bounds", boundsJson(records))
        .raw("indices", records.index_range ? "[" + std::to_string((*records.index_range)[0]) + "," +
                                                  std::to_string((*records.index_range)[1]) + "]"
                                            : "null")
        .number("faces_past_end", records.past_end.count)
        .number("faces_with_index_0", records.obj_zero.count)
        .number("unreferenced_vertices", records.unreferenced_vertices)
        .number("repeated_index_faces", records.repeated_index_faces)
        .number("zero_area_faces", records.zero_area_faces)
        .number("nan_coordinates", records.nan.count)
        .number("positive_infinite_coordinates", records.positive_infinity.count)
        .number("negative_infinite_coordinates", records.negative_infinity.count)
        .number("coloured_faces", records.coloured_faces);
  }
  object.boolean("sound", statistics.sound());
  if (!error.empty()) {
    object.text("error", error);
  }
  return object.line();
}

// No lines means that sound() holds. A header problem gives one line and ends the list, while
// problems in the records can give up to four. Degenerate faces, unreferenced vertices and colour
// bytes are not reported, as they do not make a file unsound.
std::vector<std::string> checkLines(const std::string& path, const MeshStatistics& statistics) {
  std::vector<std::string> lines;
  auto say = [&](const std::string& what) { lines.push_back(path + ": " + what + "\n"); };
  const obj2qvr::QvrHeader& header = statistics.header;
  switch (statistics.problem) {
    case QvrHeaderProblem::None: break;
    case QvrHeaderProblem::TooShort:
      say("too short for a QVR file (" + plural(statistics.size, "byte", "bytes") +
          ", where the header alone takes 12): usually a conversion or a copy that did not finish");
      return lines;
    case QvrHeaderProblem::NotQvr:
      say("not a QVR file (its first bytes are " + obj2qvr::hexBytes(header.magic) + ", not 51 56 52 = QVR)");
      return lines;
    case QvrHeaderProblem::UnknownVersion:
      say("unknown QVR format version " + std::to_string(header.version) + " (only version 0 exists)");
      return lines;
    case QvrHeaderProblem::SizeMismatch: {
      const std::uint64_t expected = header.expectedSize();
      const std::string detail = "(" + plural(statistics.size, "byte", "bytes") + ", where " +
                                 plural(header.vertex_count, "vertex", "vertices") + " and " +
                                 plural(header.face_count, "face", "faces") + " take " +
                                 std::to_string(expected) + ")";
      if (statistics.size < expected) {
        say("size does not match the header " + detail +
            ": cut short, usually by a conversion or a copy that did not finish");
      } else {
        say("size does not match the header " + detail + ": " +
            plural(statistics.size - expected, "byte", "bytes") +
            " past the last record, usually something appended to the file");
      }
      return lines;
    }
  }
  // Each header problem has returned above, so the problem is None here and measureMesh has filled
  // in `records`; a new case in the switch must return too.
  const RecordStatistics& records = *statistics.records;
  if (records.past_end.count != 0) {
    // Stored indices count from 0, so the highest one equals the vertex count when exactly one
    // vertex is lacking: with 7 vertices left of 8, the OBJ index 8 is stored as 7. An index 0
    // does not disturb this, since scanFaces keeps it out of highest_past_end.
    const bool one_short = records.highest_past_end == header.vertex_count;
    say("faces refer past the last vertex " + faceDetail(records.past_end, header.vertex_count) +
        (one_short
             ? ": one vertex too few, usually a byte-order mark before the first v line, which made that "
               "line an unsupported command and every index point one vertex too far"
             : ": usually indices counted in a larger mesh, such as an object cut out of a bigger file"));
  }
  if (records.obj_zero.count != 0) {
    say("faces with index 0 " + faceDetail(records.obj_zero, header.vertex_count) +
        ": OBJ indices count from 1, so an exporter wrote zero-based indices; obj2qvr stores a 0 as "
        "4294967295");
  }
  if (records.nan.count != 0) {
    say("NaN coordinates " + vertexDetail(records.nan) +
        ": usually a nan in the OBJ text, from an exporter that divided by zero");
  }
  // Both signs share one line: two inf from vertex 5 on and one -inf at vertex 3 give a count of
  // 3, first at vertex 3, and the detail shows the sign found there.
  const Occurrences infinite = together(records.positive_infinity, records.negative_infinity);
  if (infinite.count != 0) {
    say("infinite coordinates " + vertexDetail(infinite) +
        ": usually an inf in the OBJ text, from an exporter's overflow");
  }
  return lines;
}

// ---------------------------------------------------------------------------
// The commands

const char* const kInfoHelp =
    "Usage: qvr info [--json] FILE...\n"
    "\n"
    "Shows what each QVR file holds: its size and header, whether the size is what\n"
    "the header's counts call for, the bounds of the coordinates, the indices the\n"
    "faces use, and how many faces refer past the last vertex or have index 0,\n"
    "unreferenced vertices, degenerate faces, coordinates that are not finite and\n"
    "faces whose colour bytes are not 0.\n"
    "\n"
    "  --json  one JSON object per file and line instead of a table\n"
    "\n"
    "Exit status 0 when every file could be read as a QVR file, 1 otherwise.\n";

const char* const kCheckHelp =
    "Usage: qvr check FILE...\n"
    "\n"
    "Exit status 0 when every file is sound: a QVR header, the size its counts call\n"
    "for, every index below the number of vertices, every coordinate finite.\n"
    "Otherwise exit status 1 and, for each problem, one line\n"
    "FILE: WHAT (COUNT, first at face N corner K: index I; V vertices): CAUSE\n";

namespace {

// The statistics of one file, or nothing when it cannot be read (said on
// standard error); `error` gets the message of a header that is not sound.
std::optional<MeshStatistics> measureFile(const std::string& path, std::string& error) {
  try {
    // The mapping has to last through both the measuring and the header check, which read its
    // bytes.
    const obj2qvr::FileBytes file = obj2qvr::mapFile(path);
    MeshStatistics statistics = measureMesh(file.bytes(), usableProcessors());
    if (statistics.problem != QvrHeaderProblem::None) {
      // Called only for the message of its failure. Caught here, the failure does not reach the
      // outer handler, so the statistics are still returned and the caller can show what the
      // header holds.
      try {
        obj2qvr::checkQvrHeader(file.bytes(), path);
      } catch (const obj2qvr::Failure& failure) {
        error = failure.message;
      }
    }
    return statistics;
  } catch (const obj2qvr::Failure& failure) {
    // A failure of the console is not this file's fault and ends the whole command, where an
    // unreadable file is only reported and passed over.
    if (failure.kind == obj2qvr::FailureKind::Console) {
      throw;
    }
    printError("qvr: error: " + failure.message);
    return std::nullopt;
  }
}

}  // namespace

// Exit status 1 comes from a file that cannot be read or a header with a problem. Unsound records
// alone, such as a face past the end, show as "sound no" and leave the status at 0.
int runInfo(const Arguments& arguments) {
  std::vector<bool> seen;
  const Arguments files = operandsOf(arguments, {"--json"}, &seen);
  // `seen` runs parallel to the list of flags, so entry 0 stands for --json.
  const bool json = seen[0];
  if (files.empty()) {
    throw UsageError{"no file given"};
  }
  int status = 0;
  bool first = true;
  for (const std::string& path : files) {
    std::string error;
    const std::optional<MeshStatistics> statistics = measureFile(path, error);
    if (!statistics) {
      status = 1;
      continue;
    }
    if (json) {
      printOut(infoJson(path, *statistics, error));
    } else {
      // A blank line goes between tables only; files that could not be read leave `first` as it
      // is, so the first table shown never has one above it.
      printOut(first ? "" : "\n");
      printOut(infoTable(path, *statistics));
    }
    first = false;
    if (!error.empty()) {
      // Said after the table, which printError writes out first.
      printError("qvr: error: " + error);
      status = 1;
    }
  }
  return status;
}

// Problems found go to standard output, files that cannot be read to standard error, and either
// makes the exit status 1. Every path is looked at, whatever became of those before it.
int runCheck(const Arguments& arguments) {
  const Arguments files = operandsOf(arguments, {});
  if (files.empty()) {
    throw UsageError{"no file given"};
  }
  int status = 0;
  for (const std::string& path : files) {
    std::string error;
    const std::optional<MeshStatistics> statistics = measureFile(path, error);
    if (!statistics) {
      status = 1;
      continue;
    }
    // The header's problem is told in the words of checkLines, so the message in `error` is not
    // printed here. A sound file gives no line and leaves the status alone.
    for (const std::string& line : checkLines(path, *statistics)) {
      printOut(line);
      status = 1;
    }
  }
  return status;
}

}  // namespace qvr
