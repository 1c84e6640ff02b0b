// The per-line rules of the OBJ reader: what a `v` line, an `f` line, a blank
// line and any other command do. They are the reference: every quicker path of
// the block reader gives exactly what these rules give, line for line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mesh.hpp"

namespace obj2qvr {

enum class LineVerdict { GoOn, Stop };

// What reading lines produces: the two mesh lists, which hand their records to
// the sinks they were given, and the messages for standard error (whole
// lines, each ending in a newline, in file order), which the caller hands on
// to the console.
struct ReadOutput {
  ReadOutput(ChunkSink<Vertices> vertex_sink, ChunkSink<Face> face_sink)
      : vertices(vertex_sink), faces(face_sink) {}
  // Lists that hand their records to `mesh`, which keeps them.
  explicit ReadOutput(KeptMesh& mesh) : ReadOutput(mesh.vertices.sink(), mesh.faces.sink()) {}

  // Hands the records of both lists on: to the writer, or to where they are kept.
  void handOnRecords() {
    vertices.handOn();
    faces.handOn();
  }

  VertexList vertices;
  FaceList faces;
  std::string messages;
  // Vertices of the file before the lines read into these lists, when a file
  // is read in pieces: the W warning names each vertex by its index in the file.
  std::uint64_t vertices_before = 0;
};

// Handles one line, terminator included: appends to the lists, adds warnings
// and errors to the messages, and answers Stop when the line asks for
// something the QVR format cannot hold (a face with more than three corners,
// a vertex or face with too few), after adding the message and the line.
// Raises the tokeniser's and the number conversions' failures, with the byte
// column of the offending token in their place.
LineVerdict readObjLine(std::string_view line, ReadOutput& output);

// The rules of every line that is neither a vertex nor a face line, given its
// first token (empty for a line without tokens): a blank line is skipped
// silently, any other command is reported as unsupported. Answers false, doing
// nothing, when `command` is "v" or "f", whose rules need the whole line.
bool readOtherLine(std::string_view command, std::string& messages);

// OBJ indices count from 1, the QVR file's from 0. The subtraction wraps, so
// an index of 0 becomes 4294967295.
constexpr std::uint32_t zeroBasedIndex(std::uint32_t obj_index) { return obj_index - 1u; }

}  // namespace obj2qvr
