// The obj2qvr tool: its whole run, on the library.
#pragma once

#include <obj2qvr/obj2qvr.hpp>

#include <string>
#include <vector>

namespace obj2qvr {

// The whole run, from the argument list (the program as invoked, then the
// arguments) to the exit status: checks that it was given two paths, converts
// the first into the second, and prints "Saved to PATH" unless the output is
// standard output's own file. Lives in the tool's namespace under the name of
// the program's entry point. `options` are the tool's own (its defaults), or
// those that a test build of the tool pins: a way of reading lines, named
// temporary files. Raises what the conversion raises, with "main" in its trace.
int main(const std::vector<std::string>& args, ConversionOptions options = {});

// The entry layer around main: prepares the process's standard streams and
// signals, builds the argument list, reports whatever escapes main, and
// flushes standard output at the very end. Answers the exit status.
int runEntryLayer(int argc, char** argv, const ConversionOptions& options = {});

// The same from arguments in UTF-16, as a system that hands them over so
// gives them (wmain): the run sees them in UTF-8, the form of every path in it.
int runEntryLayer(int argc, wchar_t** argv, const ConversionOptions& options = {});

}  // namespace obj2qvr
