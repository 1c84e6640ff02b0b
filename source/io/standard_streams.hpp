// The process's standard streams, as the tool's entry layer and console use
// them.
#pragma once

#include <cstdio>
#include <string_view>

namespace obj2qvr {

// Gives each of standard input, output and error that is closed /dev/null,
// opened read-only, so that no file of the run can take its number (the status
// line would land in the output file), while writing to a closed standard
// output or error still fails with "Bad file descriptor".
void fillClosedStandardStreams();

// Makes a write past the file size limit (ulimit -f) fail with "File too
// large", which is reported, instead of ending the process without a word.
void ignoreFileSizeSignal();

// Writes `bytes` to `stream` under its lock. Answers 0, or the error number
// when the stream accepted less than all of it.
int writeToStream(std::FILE* stream, std::string_view bytes);

}  // namespace obj2qvr
