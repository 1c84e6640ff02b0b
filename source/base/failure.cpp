/*
 * Builds a failure whose trace starts with the operation that raised it, and words its kind and
 * error number for messages.
 */
#include "failure.hpp"

#include <utility>

namespace obj2qvr {

Failure::Failure(FailureKind failure_kind, std::string failure_message, const char* operation)
    : kind(failure_kind), message(std::move(failure_message)), trace{operation} {}

const char* describeKind(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Conversion: return "conversion";
    case FailureKind::Encoding: return "encoding";
    case FailureKind::Input: return "input";
    case FailureKind::Output: return "output";
    case FailureKind::Console: return "console";
    case FailureKind::Limit: return "limit";
    case FailureKind::Format: return "format";
  }
  // Reached only by a value that has no case above; without a default, compilers can warn when a
  // new kind lacks one.
  return "unknown";
}

std::string errorSuffix(int error_number) { return " (" + systemErrorText(error_number) + ")"; }

}  // namespace obj2qvr
