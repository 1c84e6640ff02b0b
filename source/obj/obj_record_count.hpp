// A quick census of the lines of a block: how many there are, and how many of
// them are vertex and face lines. For a file that is read through to its end,
// every line whose first token is "v" gives exactly one vertex and every line
// whose first token is "f" exactly one face (any such line that cannot is a
// stop or a failure, which ends the run). So the census fixes, before any
// number is converted, where each piece of a file puts its records in the QVR
// file and which vertex index its W warnings name.
#pragma once

#include <cstdint>
#include <string_view>

namespace obj2qvr {

struct RecordLineCounts {
  std::uint64_t lines = 0;
  std::uint64_t vertex_lines = 0;
  std::uint64_t face_lines = 0;
  bool operator==(const RecordLineCounts&) const = default;
};

// Counts the lines of `block`, which holds whole lines (only its last line may
// lack the line feed). Bytes that are not well-formed UTF-8 count as token
// text: a line that holds them fails when it is read.
RecordLineCounts countRecordLines(std::string_view block);

}  // namespace obj2qvr
