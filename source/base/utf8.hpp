// Strict UTF-8: the one decoder of the tool. The tokeniser decodes every line
// with it, and the number conversion uses it to quote the character that a
// failure message names.
#pragma once

#include <cassert>
#include <cstddef>

namespace obj2qvr {

// Decodes the well-formed UTF-8 sequence at p (p < end) into `code_point` and
// returns its length, 1 to 4, or 0 when the bytes there are not a well-formed
// sequence: overlong forms, encoded surrogates, values past U+10FFFF, lead
// bytes C0, C1 and F5 to FF, stray continuation bytes and sequences cut short
// are all rejected. Noncharacters such as U+FFFE pass.
inline std::size_t decodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
  assert(p < end);
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  // The range of the second byte narrows for the leads whose shortest or
  // longest forms would be overlong, surrogates or past U+10FFFF.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong three-byte forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;   // no overlong four-byte forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length || p[1] < second_low || p[1] > second_high) {
    return 0;
  }
  code_point = (code_point << 6) | (p[1] & 0x3Fu);
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code_point = (code_point << 6) | (p[i] & 0x3Fu);
  }
  return length;
}

// The white space that separates tokens: exactly these 25 code points.
constexpr bool isTokenSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace obj2qvr
