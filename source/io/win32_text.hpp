// UTF-8, the form of every path inside the tool, to and from the UTF-16 of
// the Windows calls.
#pragma once

#include <string>

namespace obj2qvr::win32 {

std::wstring wide(const std::string& utf8);
std::string utf8(const wchar_t* text, int length = -1);

}  // namespace obj2qvr::win32
