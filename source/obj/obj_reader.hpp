// The OBJ reader: turns blocks of lines of a Wavefront OBJ file into vertex and
// face records. It understands `v` and `f` lines; every other statement is
// reported and skipped (the rules are in obj_line_rules.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "obj_line_rules.hpp"

namespace obj2qvr {

// ReaderPaths (in the public header) chooses which ways of reading a line the
// block reader may use. Every one gives exactly what the per-line rules give;
// they differ only in speed. A line that a quicker way does not take goes on
// to the next one, and finally to the rules.

// Handles every line of `block` in order, exactly as readObjLine would, but
// without a copy or a system call per line. `block` holds whole lines; only
// its last line may lack the line feed. `lines_read` counts the lines handled
// so far in the file (the stopping line included) and places a failure: its
// place gets the line number. Answers Stop at the first line that stops the
// reading, leaving the lines after it alone.
LineVerdict readObjLines(std::string_view block, ReaderPaths paths, ReadOutput& output,
                         std::uint64_t& lines_read);

// Whether ReaderPaths::Best uses the vector kernels on this machine.
bool vectorKernelsInUse();

}  // namespace obj2qvr
