// The system's text for an error number, from the C library.
#include <cstring>

#include "failure.hpp"

namespace obj2qvr {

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
  return errorTextFrom(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

}  // namespace obj2qvr
