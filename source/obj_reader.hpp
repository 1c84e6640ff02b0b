// The OBJ reader: turns the lines of a Wavefront OBJ file into vertex and face
// records. It understands `v` and `f` lines; every other statement is reported
// on standard error and skipped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mesh.hpp"

namespace obj2qvr {

enum class LineVerdict { GoOn, Stop };

// Splits `line` into its tokens: the maximal runs of characters that are not
// white space, decoding the whole line as strict UTF-8. Tokens are views into
// `line`. Raises "invalid UTF-8 sequence" (with the byte column of the bad
// sequence in its place) when the line is not well-formed.
std::vector<std::string_view> splitTokens(std::string_view line);

// Handles one line, terminator included. Appends to the lists, writes warnings
// and errors to standard error, and answers Stop (after setting `exit_status`
// to 1) when the line asks for something the QVR format cannot hold.
LineVerdict readObjLine(std::string_view line, VertexList& vertices, FaceList& faces,
                        int& exit_status);

// Handles every line of `block` in order, exactly as readObjLine would, but
// without a copy or a system call per line. `block` holds whole lines; only
// its last line may lack the line feed. `lines_read` counts the lines handled
// so far in the file and is used for the place of a failure.
LineVerdict readObjLines(std::string_view block, VertexList& vertices, FaceList& faces,
                         int& exit_status, std::uint64_t& lines_read);

// readObjLines takes the commonest vertex and face lines with vector
// instructions where the processor has them (SSSE3 on x86-64), and with
// portable code otherwise; both give the same records. Switches the vector path on (where available)
// or off, and answers whether it was on. For the tests, which check both.
bool useVectorScanning(bool use);

}  // namespace obj2qvr
