// The qvr tool's standard output and standard error, and the failures and
// mistakes that end a command.
#pragma once

#include <string>
#include <string_view>

namespace qvr {

// Queues text for standard output, which is written in large blocks. Raises a
// console Failure "Cannot write to standard output (REASON)" when the stream
// refuses it.
void printOut(std::string_view text);

// Writes what is queued for standard output.
void flushOut();

// Writes one line to standard error at once, after what is queued for
// standard output (so that the two read in order on a terminal); a newline is
// added. A standard error that refuses it leaves only the exit status to tell.
void printError(std::string_view line);

// A command line that the tool cannot make sense of: `message` is said with
// the command's name, and the exit status is 2.
struct UsageError {
  std::string message;
};

// A coordinate as people read it: the shortest decimal text that rounds back
// to the same float, "inf", "-inf" or "nan".
std::string coordinateText(float value);

}  // namespace qvr
