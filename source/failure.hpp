// The one failure type of the converter: raised where something goes wrong,
// caught and reported once by the entry layer.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace obj2qvr {

enum class FailureKind {
  Conversion,  // a numeric token that is not a number or is out of range
  Encoding,    // a line that is not well-formed UTF-8
  Input,       // the input file cannot be opened or read
  Output,      // the output file cannot be opened, written or closed
  Console,     // standard output or standard error refused a message
  Limit,       // the mesh does not fit the QVR format
  Format,      // a file read back is not a sound QVR file
};

// A short lower-case name of the kind, for the failure report.
const char* describeKind(FailureKind kind);

// Where a failure was raised. Filled in by the layers that know each part as
// the failure unwinds through them.
struct FailurePlace {
  std::string path;          // file or stream concerned; empty when unknown
  std::uint64_t line = 0;    // 1-based input line; 0 when no line is concerned
  std::uint64_t column = 0;  // 1-based byte column in that line; 0 when unknown
};

struct Failure : std::exception {
  Failure(FailureKind failure_kind, std::string failure_message, const char* operation);

  const char* what() const noexcept override { return message.c_str(); }

  FailureKind kind;
  std::string message;  // the fixed message text, shown verbatim
  FailurePlace place;
  // The converter's operations that were active when the failure was raised,
  // innermost first. Each layer appends its own name while the failure passes.
  std::vector<const char*> trace;
};

// Runs `body`; a Failure that leaves it gets `operation` appended to its trace,
// and `locate` (when given) may fill in what it knows of the place.
template <class Body>
decltype(auto) traced(const char* operation, Body&& body) {
  try {
    return body();
  } catch (Failure& failure) {
    failure.trace.push_back(operation);
    throw;
  }
}

template <class Body, class Locate>
decltype(auto) traced(const char* operation, Body&& body, Locate&& locate) {
  try {
    return body();
  } catch (Failure& failure) {
    locate(failure.place);
    failure.trace.push_back(operation);
    throw;
  }
}

// The operating system's text for an error number ("No such file or directory").
std::string systemErrorText(int error_number);

// " (TEXT)": the suffix that file and console messages end in.
std::string errorSuffix(int error_number);

}  // namespace obj2qvr
