// The system's text for an error number on Windows: the C runtime's for its
// error numbers, the system's message table for the codes of its own calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "failure.hpp"

namespace obj2qvr {

namespace {

// The message of a system code in UTF-8, on one line, without the full stop
// and line break that the message table gives it.
std::string systemCodeText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length != 0 && text != nullptr) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      result.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
    }
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  while (!result.empty() &&
         (result.back() == ' ' || result.back() == '\r' || result.back() == '\n' || result.back() == '.')) {
    result.pop_back();
  }
  return result.empty() ? "Unknown error " + std::to_string(code) : result;
}

}  // namespace

std::string systemErrorText(int error_number) {
  if ((error_number & kSystemCodeFlag) != 0 && error_number > 0) {
    return systemCodeText(static_cast<DWORD>(error_number & ~kSystemCodeFlag));
  }
  char buffer[256] = {};
  return strerror_s(buffer, sizeof buffer, error_number) == 0 ? buffer : "Unknown error";
}

}  // namespace obj2qvr
