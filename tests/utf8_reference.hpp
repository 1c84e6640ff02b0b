// The reference for strict UTF-8 that the tests and the fuzz targets check the
// tool's decoder against. It is written independently of the tool's decoder,
// which narrows the range of the second byte up front: this one decodes by the
// lead byte's bit pattern first and only then rejects by value what the
// standard forbids (overlong forms, surrogates, values past U+10FFFF).
// Header-only and free of test frameworks, so that the fuzz targets can use it.
#pragma once

#include <cstddef>

namespace obj2qvr::testing {

// Returns the length of the well-formed sequence at the start of
// [p, p + available) and stores its code point, or returns 0 when there is none.
inline std::size_t decodeUtf8Reference(const unsigned char* p, std::size_t available, char32_t& code_point) {
  if (available == 0) {
    return 0;
  }
  const unsigned char lead = p[0];
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;  // a continuation byte, or a lead of a five- or six-byte form
  }
  if (available < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (p[i] & 0x3F);
  }
  static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code_point = value;
  return length;
}

}  // namespace obj2qvr::testing
