/*
 * Builds the converter's failures and the texts that go with them: a name for each kind, and the
 * system's wording of an error number. A failure's trace starts with the operation that raised it;
 * traced() appends the outer ones.
 */
#include "failure.hpp"

#include <cstring>
#include <utility>

namespace obj2qvr {

Failure::Failure(FailureKind failure_kind, std::string failure_message, const char* operation)
    : kind(failure_kind), message(std::move(failure_message)), trace{operation} {}

const char* describeKind(FailureKind kind) {
  switch (kind) {
    case FailureKind::Conversion: return "conversion";
    case FailureKind::Encoding: return "encoding";
    case FailureKind::Input: return "input";
    case FailureKind::Output: return "output";
    case FailureKind::Console: return "console";
    case FailureKind::Limit: return "limit";
    case FailureKind::Format: return "format";
  }
  return "unknown";
}

namespace {

// strerror_r comes in two flavours; these overloads accept whichever the C
// library declares.
[[maybe_unused]] const char* errorTextFrom(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorTextFrom(const char* result, const char*) { return result; }

}  // namespace

std::string systemErrorText(int error_number) {
  char buffer[256] = {};
  // The GNU flavour may answer a string of its own and leave `buffer` untouched, so the returned
  // pointer is what counts; its text is copied before `buffer` goes out of scope.
  return errorTextFrom(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string errorSuffix(int error_number) { return " (" + systemErrorText(error_number) + ")"; }

}  // namespace obj2qvr
